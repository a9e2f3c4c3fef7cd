// The engine against one-shot digests: files of many lengths at once, so that lanes of
// unequal lengths join and leave, and every length where the last read or block ends on, just
// before or just after a boundary; folders of the shapes that decide where files go, with
// streams moved between workers; and the queue and buffer layout behind them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "engine/engine.hpp"
#include "engine/pool.hpp"
#include "engine/queue.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "testdir.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;
#endif

namespace {

// Also checks that every outcome comes after the one call that tells its file is opened.
struct Collect final : engine::Sink {
  void opening(std::string_view name) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(++opened[std::string(name)], 1) << name;
  }
  void digested(std::string_view name, const Digest& digest, const plat::File&,
                const plat::Stamp&) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened[std::string(name)], 1) << name;
    digests[std::string(name)] = digest;
  }
  void failed(std::string_view name, const plat::Failure& failure) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened[std::string(name)], 1) << name;
    failures[std::string(name)] = failure.op;
  }
  std::mutex mutex;
  std::map<std::string, int> opened;
  std::map<std::string, Digest> digests;
  std::map<std::string, std::string> failures;
};

std::string content(std::size_t length, unsigned seed) {
  std::string s(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Digest digestOf(const std::string& bytes) {
  return sha256(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Hashes the files on one engine, each submitted with its true size.
void hashAll(const std::map<std::string, std::string>& files, Collect& sink) {
  engine::Engine hashing(sink);
  for (const auto& [name, bytes] : files) hashing.submit(name, bytes.size());
}

// Every case runs twice: with files opened by the workers, as on a local disk, and opened ahead
// on I/O threads with their first pieces read there, as once the file system is seen to be
// slow (reads without io_uring then go to those threads too).
class EngineTest : public InTempDir, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    plat::io::judgeSlow(GetParam());
  }
  void TearDown() override {
    plat::io::judgeSlow(false);
    InTempDir::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, EngineTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "slow" : "fast"; });

TEST_P(EngineTest, ManyFilesOfBoundaryLengthsMatchOneShotDigests) {
  constexpr std::size_t K = 1024;
  const std::size_t lengths[] = {0,
                                 1,
                                 55,
                                 56,
                                 63,
                                 64,
                                 65,
                                 119,
                                 120,
                                 127,
                                 128,
                                 4 * K - 1,
                                 4 * K,
                                 4 * K + 1,
                                 64 * K - 1,
                                 64 * K,
                                 64 * K + 1,
                                 128 * K - 1,
                                 128 * K,
                                 128 * K + 1,
                                 256 * K - 1,
                                 256 * K,
                                 256 * K + 1,
                                 1024 * K + 65,
                                 3 * 1024 * K + 7};
  std::map<std::string, std::string> files;
  unsigned seed = 0;
  for (int copy = 0; copy < 2; ++copy)
    for (const std::size_t length : lengths) {
      std::string name = std::to_string(length);  // a few steps: g++ 12 warns wrongly on a + b + c
      name.append(copy ? "-b" : "-a");
      files[name] = content(length, ++seed);
      writeFile(name, files[name]);
    }
  Collect sink;
  hashAll(files, sink);
  EXPECT_TRUE(sink.failures.empty());
  ASSERT_EQ(sink.digests.size(), files.size());
  for (const auto& [name, bytes] : files) EXPECT_EQ(sink.digests[name], digestOf(bytes)) << name;
}

TEST_P(EngineTest, FilesThatCannotBeReadGoToTheSinkAsFailures) {
  writeFile("present", "here");
  std::filesystem::create_directory("folder");
  Collect sink;
  {
    engine::Engine hashing(sink);
    hashing.submit("missing", 0);
    hashing.submit("present", 0);
    hashing.submit("folder", 0);
  }
  EXPECT_EQ(sink.digests.size(), 1u);
  EXPECT_EQ(sink.failures,
            (std::map<std::string, std::string>{{"folder", "read"}, {"missing", "open"}}));
}

// A read that comes back short (a file being truncated or written) must not leave a gap or
// take bytes twice: reads already sent after it are dropped and reading goes on from where it
// ended. Whichever read is cut short, the digest is that of the whole file.
TEST_P(EngineTest, ShortReadsAnywhereStillGiveTheWholeFile) {
  const std::string bytes = content(3 * 1024 * 1024 + 5, 7);
  writeFile("f", bytes);
  const Digest want = digestOf(bytes);
  for (const long nth : {1, 2, 3, 13, 14, 15}) {
    faults::arm(faults::Call::read, nth, faults::kShortRead);
    Collect sink;
    {
      engine::Engine hashing(sink);
      hashing.submit("f", 0);
    }
    faults::disarm();
    EXPECT_TRUE(sink.failures.empty()) << "short read " << nth;
    EXPECT_EQ(sink.digests["f"], want) << "short read " << nth;
  }
}

// Folders of the shapes that decide where files go and when streams move, each hashed as it
// comes, with a stream handed from one worker to another every few rounds, and with hand-overs
// and reads cut short together. Every digest must be that of the whole file, whichever
// workers and kernels took part in it.
TEST_P(EngineTest, EveryFolderShapeGivesWholeDigestsWhileStreamsMove) {
  constexpr std::size_t K = 1024, M = K * K;
  struct Shape {
    const char* label;
    std::vector<std::size_t> sizes;
  };
  std::vector<Shape> shapes = {
      {"empty_among_large", {0, 3 * M + 5, 3 * M + 64, 3 * M - 1, 0}},
      {"all_equal", std::vector<std::size_t>(24, 256 * K + 1)},
      {"one_huge_among_many_small", {6 * M + 3}},
      {"more_files_than_lanes", {}},
  };
  for (std::size_t i = 0; i < 40; ++i) {
    shapes[2].sizes.push_back(1000 + 37 * i);
    shapes[3].sizes.push_back((i * 7919) % (200 * K) + i);
  }
  struct Disturbance {
    const char* label;
    long moveEvery;   // rounds; 0: none forced
    long shortEvery;  // reads; 0: none cut short
  };
  const Disturbance disturbances[] = {
      {"undisturbed", 0, 0}, {"moves", 3, 0}, {"moves_and_short_reads", 2, 5}};
  unsigned seed = 0;
  for (const Shape& shape : shapes) {
    std::map<std::string, std::string> files;
    for (std::size_t i = 0; i < shape.sizes.size(); ++i) {
      std::string name = shape.label;
      name += '-';
      name += std::to_string(i);
      files[name] = content(shape.sizes[i], ++seed);
      writeFile(name, files[name]);
    }
    for (const Disturbance& d : disturbances) {
      SCOPED_TRACE(std::string(shape.label) + ", " + d.label);
      if (d.moveEvery) faults::armEvery(faults::Call::move, d.moveEvery, 1);
      if (d.shortEvery) faults::armEvery(faults::Call::read, d.shortEvery, faults::kShortRead);
      Collect sink;
      hashAll(files, sink);
      faults::disarm();
      EXPECT_TRUE(sink.failures.empty());
      ASSERT_EQ(sink.digests.size(), files.size());
      for (const auto& [name, bytes] : files)
        EXPECT_EQ(sink.digests[name], digestOf(bytes)) << name;
    }
  }
}

// A read failing while streams move: that file, and only that one, reaches the sink as a
// failure; every other file still gets its whole digest.
TEST_P(EngineTest, AFailingReadWhileStreamsMoveFailsThatFileOnly) {
  std::map<std::string, std::string> files;
  for (unsigned i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i);
    files[name] = content(700 * 1024 + i, i + 1);
    writeFile(name, files[name]);
  }
  for (const long nth : {1, 9, 25}) {
    faults::armEvery(faults::Call::move, 2, 1);
    faults::arm(faults::Call::read, nth, EIO);
    Collect sink;
    hashAll(files, sink);
    faults::disarm();
    ASSERT_EQ(sink.failures.size(), 1u) << "read " << nth;
    EXPECT_EQ(sink.failures.begin()->second, "read");
    EXPECT_EQ(sink.digests.size(), files.size() - 1);
    for (const auto& [name, digest] : sink.digests) {
      const std::string& bytes = files[name];
      EXPECT_EQ(digest, digestOf(bytes)) << name;
    }
  }
}

// The cases above again, each set in a fresh process that acts as a machine of another shape:
// one processor (no worker to hand a stream to), two, fifteen and sixty-four (more workers than
// files: streams spread one per worker, idle workers waiting to be woken, streams moved between
// them), each with this CPU's kernels and as one without SHA-NI, where the one-stream kernel is
// libcrypto's and the wide one AVX2 or AVX-512. A process reads its processor count and its
// kernels once, hence the fresh ones; they run side by side, and one that has not ended after
// two minutes counts as hung.
TEST(EngineOnOtherMachines, EveryCaseHoldsOnOneToSixtyFourProcessorsWithAndWithoutShaNi) {
#ifdef _WIN32
  GTEST_SKIP() << "spawns itself through /proc/self/exe";
#else
  if (faults::processors() != 0 || faults::leftOutKernels() != nullptr)
    GTEST_SKIP() << "this process already acts as another machine";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = ::testing::TempDir();
  struct Child {
    std::string label, log;
    pid_t pid = -1;
    int status = -1;
  };
  std::vector<Child> children;
  for (const char* processors : {"1", "2", "15", "64"}) {
    for (const char* without : {"", "shani"}) {
      Child c;
      c.label = std::string(processors) + " processors" + (*without ? ", without SHA-NI" : "");
      c.log = out + "engine-" + processors + (*without ? "-noshani" : "") + "-" +
              std::to_string(::getpid()) + ".log";
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("SWEEP_TEST_PROCESSORS=") && !v.starts_with("SWEEP_TEST_NO_KERNELS="))
          env.emplace_back(v);
      }
      env.push_back(std::string("SWEEP_TEST_PROCESSORS=") + processors);
      if (*without) env.push_back(std::string("SWEEP_TEST_NO_KERNELS=") + without);
      std::vector<std::string> args = {self, "--gtest_filter=Paths/EngineTest.*"};
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      posix_spawn_file_actions_t files;
      posix_spawn_file_actions_init(&files);
      posix_spawn_file_actions_addopen(&files, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
      posix_spawn_file_actions_adddup2(&files, 1, 2);
      const int e = posix_spawn(&c.pid, self.c_str(), &files, nullptr, argv.data(), envp.data());
      posix_spawn_file_actions_destroy(&files);
      // An emulator that cannot start a program of this architecture by itself (qemu-user
      // without binfmt_misc): nothing to run the cases in.
      if (e != 0) GTEST_SKIP() << "cannot start " << self << ": " << std::strerror(e);
      children.push_back(std::move(c));
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (Child& c : children) {
    while (::waitpid(c.pid, &c.status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(c.pid, SIGKILL);
        ::waitpid(c.pid, &c.status, 0);
        ADD_FAILURE() << c.label << ": hung";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(c.log, std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), {}};
    in.close();
    std::filesystem::remove(c.log);
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.label << ":\n" << log;
    EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << c.label << ":\n" << log;
  }
#endif
}

TEST(FileQueue, LargeFilesLargestFirstThenSmallOnesInTheirOrder) {
  constexpr std::uint64_t M = 1 << 20;
  const std::string longName(100'000, 'n');  // larger than a block of packed names
  engine::FileQueue q;
  std::uint64_t total = 0;
  for (const auto& [name, size] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"a", 10},
                                                          {"big", 5 * M},
                                                          {"b", 0},
                                                          {"huge", 9 * M},
                                                          {"c", M - 1},
                                                          {longName, 7},
                                                          {"mid", M}}) {
    q.push(name, size);
    total += size;
  }
  EXPECT_EQ(q.bytes(), total);
  std::vector<std::string> got;
  engine::Job job;
  for (std::uint64_t said = q.nextSize(); q.pop(job); said = q.nextSize()) {
    EXPECT_EQ(job.size, said) << job.name;
    got.push_back(job.name);
    total -= job.size;
    EXPECT_EQ(q.bytes(), total);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"huge", "big", "mid", "a", "b", "c", longName}));
  EXPECT_TRUE(q.empty());
}

TEST(FileQueue, ManySmallFilesComeBackInOrderAcrossBlocks) {
  engine::FileQueue q;
  for (int round = 0; round < 2; ++round) {  // the second after the queue has run empty
    for (std::uint64_t i = 0; i < 20'000; ++i) q.push("file-" + std::to_string(i), i % 1000);
    engine::Job job;
    for (std::uint64_t i = 0; i < 20'000; ++i) {
      ASSERT_EQ(q.nextSize(), i % 1000);
      ASSERT_TRUE(q.pop(job));
      ASSERT_EQ(job.name, "file-" + std::to_string(i));
      ASSERT_EQ(job.size, i % 1000);
    }
    EXPECT_FALSE(q.pop(job));
    EXPECT_EQ(q.bytes(), 0u);
    EXPECT_EQ(q.nextSize(), 0u);
  }
}

// How files are shared out among workers, decided as each worker takes one more while it
// still has lanes free.
TEST(Shares, AWorkerTakesAFileWhenThatBringsItNearerItsShare) {
  constexpr std::uint64_t M = 1 << 20;
  struct Case {
    const char* what;
    std::uint64_t held, size, left;
    std::size_t workers;
    bool takes;
  };
  for (const Case& c : std::vector<Case>{
           {"six large files, the first of three", 200 * M, 200 * M, 1200 * M, 2, true},
           {"six large files, the third of three", 400 * M, 200 * M, 1200 * M, 2, true},
           {"six large files, at the share", 600 * M, 200 * M, 1200 * M, 2, false},
           // The other worker has not begun yet, and this one has hashed a little: a fourth
           // would leave two for the other.
           {"six large files, a little hashed", 595 * M, 200 * M, 1195 * M, 2, false},
           {"three large files, the second", 200 * M, 200 * M, 600 * M, 2, true},
           {"three large files, a third", 400 * M, 200 * M, 600 * M, 2, false},
           {"one large file held, small ones wait", 250 * M, 4 * M, 890 * M, 2, true},
           {"small files below the share", 40 * M, 4 * M, 100 * M, 2, true},
           {"small files at the share", 50 * M, 4 * M, 100 * M, 2, false},
           {"nothing held, a file larger than the share", 0, 900 * M, 1000 * M, 2, true},
           {"only empty files left", 0, 0, 0, 2, true},
           {"an empty file while others hash", 30 * M, 0, 60 * M, 2, true},
           {"one worker takes everything", 900 * M, 300 * M, 2000 * M, 1, true},
           // Fewer files than processors: one each, on the one-stream kernel, rather than two
           // side by side on one worker while another processor idles.
           {"six large files on fifteen processors, one held", 200 * M, 200 * M, 1200 * M, 15,
            false},
           {"two large files on sixty-four processors, one held", 200 * M, 200 * M, 400 * M, 64,
            false},
           {"photos on fifteen processors, the largest video held", 250 * M, 9 * M, 1940 * M, 15,
            false},
           {"photos on fifteen processors, below the share", 100 * M, 9 * M, 1940 * M, 15, true},
       }) {
    EXPECT_EQ(engine::takesMore(c.held, c.size, c.left, c.workers), c.takes) << c.what;
  }
}

// The read buffers of all workers together, and the first pieces of the files opened ahead of
// them, stay within 32 MiB however many processors there
// are, and every layout can still read and hash whole blocks.
TEST(Layout, BuffersStayWithinTheBudgetOnAnyMachine) {
  for (const unsigned workers : {1u, 2u, 3u, 8u, 16u, 64u, 256u, 1024u, 4096u}) {
    for (const unsigned widest : {1u, 8u, 16u}) {
      for (const bool rotational : {false, true}) {
        const engine::Layout l = engine::layoutFor(workers, widest, rotational);
        SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(widest) +
                     " lanes wide" + (rotational ? ", spinning disk" : ""));
        EXPECT_LE(l.bytesInAll(workers) + engine::kAheadBytes, std::size_t{32} << 20);
        EXPECT_GE(l.lanes, 1u);
        EXPECT_EQ(l.chunk % 64, 0u);
        EXPECT_GE(l.bigChunk, l.chunk);
      }
    }
  }
  // On a small machine the widest kernel's lanes are all there, with large buffers beside them.
  const engine::Layout two = engine::layoutFor(2, 16, false);
  EXPECT_EQ(two.lanes, 16u);
  EXPECT_GE(two.bigBuffers, 2u);
  // The large buffers go to whichever workers hash few streams: on fifteen processors, six
  // large files alone on their workers still get two each, and even among 192 workers one file
  // alone gets its two.
  EXPECT_GE(engine::layoutFor(15, 16, false).bigBuffers, 12u);
  EXPECT_GE(engine::layoutFor(192, 16, false).bigBuffers, 2u);
}

}  // namespace
