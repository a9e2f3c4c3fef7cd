// The descriptor budget: how the limit is shared out among workers, lanes, I/O threads and the
// files opened ahead, whatever the machine; and the wait of an open refused for want of
// descriptors, which ends once one of ours closes, and ends all the same where none can.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "digest/digest.hpp"
#include "engine/engine.hpp"
#include "engine/pool.hpp"
#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "testdir.hpp"

namespace {

using plat::fds::Budget;

struct Shares {
  unsigned ioThreads, ahead, workers, lanes;
  std::size_t total;  // descriptors held at most, those taken at start included
};

Shares sharesOf(std::size_t limit, std::size_t taken, unsigned processors) {
  Budget b;
  b.limit = limit;
  b.taken = taken;
  const engine::Seating s = engine::seatingFor(b.forWorkers(), processors, 16);
  const engine::Layout l = engine::layoutFor(s.workers, 16, false, s.lanes);
  return {b.ioThreads(), b.ahead(), s.workers, l.lanes,
          taken + Budget::kReserve + b.ioThreads() * Budget::kPerThread + b.ahead() +
              s.workers * (l.lanes + engine::kHeldBesideLanes)};
}

// Whatever the limit and the machine, what the run holds fits, as long as the limit leaves room
// for one worker with one lane and one I/O thread; below that the run still gets those.
TEST(DescriptorBudget, EveryShareFitsWithinTheLimit) {
  for (const std::size_t limit : {5u, 12u, 20u, 24u, 64u, 128u, 1024u, 4096u, 1u << 20}) {
    for (const std::size_t taken : {3u, 10u}) {
      for (const unsigned processors : {1u, 2u, 15u, 64u, 192u, 1024u}) {
        const Shares s = sharesOf(limit, taken, processors);
        SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(taken) + " taken, " +
                     std::to_string(processors) + " processors");
        EXPECT_GE(s.workers, 1u);
        EXPECT_LE(s.workers, processors);
        EXPECT_GE(s.lanes, 1u);
        EXPECT_GE(s.ioThreads, 1u);
        EXPECT_LE(s.ioThreads, plat::io::kMostThreads);
        EXPECT_GE(s.ahead, 1u);
        EXPECT_LE(s.ahead, engine::kAhead);
        const std::size_t least =
            taken + Budget::kReserve + Budget::kPerThread + 1 + 1 + engine::kHeldBesideLanes;
        if (limit >= least) {
          EXPECT_LE(s.total, limit);
        }
      }
    }
  }
}

// Lanes go before workers: every processor keeps a worker as long as each gets one lane.
TEST(DescriptorBudget, FewerLanesFirstThenFewerWorkers) {
  struct Case {
    std::size_t limit;
    unsigned processors, workers, lanes;
  };
  for (const Case& c : {
           Case{1u << 20, 15, 15, 16},  // a raised limit: everything as without one
           Case{1u << 20, 64, 64, 16}, Case{1024, 15, 15, 16},
           Case{1024, 64, 64, 9},  // 64 x 16 lanes alone would take all 1,024
           Case{1024, 192, 192, 1}, Case{1024, 1024, 205, 1}, Case{24, 64, 2, 2},
           Case{20, 64, 1, 3},
           Case{5, 64, 1, 1},  // nothing fits: one worker with one lane all the same
       }) {
    const Shares s = sharesOf(c.limit, 3, c.processors);
    EXPECT_EQ(s.workers, c.workers) << c.limit << " " << c.processors;
    EXPECT_EQ(s.lanes, c.lanes) << c.limit << " " << c.processors;
  }
}

TEST(DescriptorBudget, IoThreadsAndFilesAheadTakeAQuarterAtMost) {
  Budget b;
  b.taken = 3;
  b.limit = 1u << 20;
  EXPECT_EQ(b.ioThreads(), plat::io::kMostThreads);
  EXPECT_EQ(b.ahead(), engine::kAhead);
  b.limit = 24;
  EXPECT_EQ(b.ioThreads(), 1u);
  EXPECT_EQ(b.ahead(), 1u);
  EXPECT_EQ(b.forWorkers(), 24u - 3 - Budget::kReserve - Budget::kPerThread - 1);
  b.limit = 2;  // fewer than taken
  EXPECT_EQ(b.usable(), 0u);
  EXPECT_EQ(b.forWorkers(), 0u);
}

bool countsDescriptors() { return plat::kSeparator == '/'; }

class DescriptorWait : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    if (!countsDescriptors()) GTEST_SKIP() << "Windows limits no process's handles";
    writeFile("a", "a");
  }
};

TEST(DescriptorBudget, TheTableIsGrownBeforeTheRunNeedsIt) {
  // Linux grows a process's table of descriptors as higher numbers are taken, each growth of a
  // process with threads waiting for every other open: the programs grow it once at start.
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no such table to grow";
#endif
  std::ifstream status("/proc/self/status");
  if (!status) GTEST_SKIP() << "no /proc/self/status here (its FDSize tells the table's size)";
  const plat::fds::Budget b = plat::fds::measure(true);
  std::size_t size = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("FDSize:", 0) == 0) size = std::stoul(line.substr(7));
  if (size == 0) GTEST_SKIP() << "no FDSize in /proc/self/status";
  EXPECT_GE(size, std::min<std::size_t>(b.limit, 4096));
}

TEST_F(DescriptorWait, EndsOnceOneOfOursCloses) {
  plat::File held;
  plat::Stamp stamp;
  ASSERT_FALSE(plat::openSource("a", held, stamp));
  const auto seen = plat::fds::closes();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held.reset();
  });
  EXPECT_TRUE(plat::fds::awaitClose(seen));
  closer.join();
}

// No wait where nothing of ours is open, and none forever where the only one open is held by
// the thread that waits: the refusal stands.
TEST_F(DescriptorWait, EndsWithTheRefusalWhereNoneCanClose) {
  EXPECT_FALSE(plat::fds::awaitClose(plat::fds::closes()));
  plat::File held;
  plat::Stamp stamp;
  ASSERT_FALSE(plat::openSource("a", held, stamp));
  EXPECT_FALSE(plat::fds::awaitClose(plat::fds::closes()));
}

struct Digests final : engine::Sink {
  void digested(std::string_view name, const Digest& digest, const plat::File&,
                const plat::Stamp&) override {
    std::lock_guard lock(mutex);
    digests[std::string(name)] = digest;
  }
  void failed(std::string_view name, const plat::Failure& failure) override {
    std::lock_guard lock(mutex);
    failures[std::string(name)] = failure.code.message();
  }
  std::mutex mutex;
  std::map<std::string, Digest> digests;
  std::map<std::string, std::string> failures;
};

// Every third open of a source refused for want of descriptors, while the process's other
// files keep closing: a worker holding files puts the file back for later, one holding none
// waits for a close, an I/O thread opening ahead waits too; no file fails.
class RefusedOpens : public DescriptorWait, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    faults::disarm();
    plat::io::judgeSlow(false);
    DescriptorWait::TearDown();
  }
};

std::string pathName(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "ahead" : "in_line";
}

INSTANTIATE_TEST_SUITE_P(Paths, RefusedOpens, ::testing::Values(false, true), pathName);

TEST_P(RefusedOpens, AreWaitedOutAndNoFileFails) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    std::string name = "f";  // appended: g++ 12 warns wrongly on "f" + text
    name += std::to_string(i);
    std::string bytes(static_cast<std::size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
    writeFile(name, bytes);
    files[name] = std::move(bytes);
  }
  plat::io::judgeSlow(GetParam());
  // Others of ours, one always open and one opened and closed again and again.
  plat::File kept;
  ASSERT_FALSE(plat::makeOutputDir("kept", kept));
  std::atomic<bool> done{false};
  std::thread others([&] {
    char c;
    std::size_t got;
    while (!done.load()) {
      plat::readStart("a", std::span(&c, 1), got);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  faults::armEvery(faults::Call::open, 3, EMFILE);
  Digests sink;
  {
    engine::Engine hashing(sink);
    for (const auto& [name, bytes] : files) hashing.submit(name, bytes.size());
  }
  faults::disarm();
  done = true;
  others.join();
  EXPECT_TRUE(sink.failures.empty())
      << sink.failures.begin()->first << ": " << sink.failures.begin()->second;
  ASSERT_EQ(sink.digests.size(), files.size());
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(sink.digests[name], sha256(std::as_bytes(std::span(bytes.data(), bytes.size()))))
        << name;
}

}  // namespace
