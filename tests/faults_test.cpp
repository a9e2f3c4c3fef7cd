// Failures that are hard to stage for real, made to happen on a chosen system call. Each run
// of the sweep ends the process, so it runs in a death-test child.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/faults.hpp"
#include "sweep/sweep.hpp"
#include "testdir.hpp"

namespace {

constexpr std::size_t kSeveralReads = 3 * 1024 * 1024 + 5;

struct FaultCase {
  const char* label;
  faults::Call call;
  long nth;
  int error;
  std::string report;  // the whole of standard error
  // Several reads long, so that a failing second read falls in the middle of the file.
  std::size_t size = kSeveralReads;
};

// Names the case in test output instead of a byte dump.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

std::string sys(int e) { return plat::errorText({e, std::system_category()}); }
std::string out(const char* name) { return checksumPath(name); }

class FaultTest : public InTempDir, public ::testing::WithParamInterface<FaultCase> {
 protected:
  void TearDown() override {
    faults::disarm();
    InTempDir::TearDown();
  }
};

TEST_P(FaultTest, ReportsTheFailureAndExitsWithStatus2) {
  const FaultCase& c = GetParam();
  writeFile("big", std::string(c.size, 'x'));
  std::filesystem::create_directory("checksums256");
  writeFile("checksums256/big.checksum", "earlier");
  faults::arm(c.call, c.nth, c.error);
  EXPECT_EXIT(sweepCurrentDirectory(), ::testing::ExitedWithCode(2), ::testing::Eq(c.report));
  if (c.call == faults::Call::open || c.call == faults::Call::read) {
    EXPECT_EQ(readFile("checksums256/big.checksum"), "earlier") << "a source that cannot be read "
                                                                   "keeps its earlier checksum";
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FaultTest,
    ::testing::Values(
        FaultCase{"mkdir", faults::Call::mkdir, 1, kDenied,
                  "panic: mkdir checksums256: " + sys(kDenied) + "\n"},
        FaultCase{"listing", faults::Call::list, 1, kDenied,
                  "panic: open .: " + sys(kDenied) + "\n"},
        FaultCase{"open", faults::Call::open, 1, kBusy, "panic: open big: " + sys(kBusy) + "\n"},
        FaultCase{"read_midway", faults::Call::read, 2, kIo, "panic: read big: " + sys(kIo) + "\n"},
        FaultCase{"read_at_the_end", faults::Call::read, 2, kIo,
                  "panic: read big: " + sys(kIo) + "\n", 1000},
        FaultCase{"create", faults::Call::create, 1, kFull,
                  "panic: open " + out("big") + ": " + sys(kFull) + "\n"},
        FaultCase{"write", faults::Call::write, 1, kFull,
                  "panic: write " + out("big") + ": " + sys(kFull) + "\n"},
        FaultCase{"short_write", faults::Call::write, 1, faults::kShortWrite,
                  "panic: short write\n"},
        FaultCase{"close", faults::Call::close, 1, kIo,
                  "panic: close " + out("big") + ": " + sys(kIo) + "\n"}),
    [](const auto& tp) { return std::string(tp.param.label); });

// An entry whose own metadata cannot be read is passed over without a word; the rest of the
// run goes on and ends with status 0.
TEST_F(InTempDir, EntryWithoutMetadataIsPassedOver) {
  writeFile("a", "a");
  writeFile("b", "b");
  faults::arm(faults::Call::stat, 1, kDenied);  // whichever entry comes first
  const auto sweepAndLook = [] {
    const int status = sweepCurrentDirectory();
    const bool onlyOne = std::filesystem::exists("checksums256/a.checksum") !=
                         std::filesystem::exists("checksums256/b.checksum");
    std::exit(onlyOne ? status : 3);
  };
  EXPECT_EXIT(sweepAndLook(), ::testing::ExitedWithCode(0), ::testing::Eq(""));
  faults::disarm();
}

// Without a fault the same folder gives status 0 and no output, so the cases above fail for
// the injected reason only; and where the system refuses the newer kernels' queue flags, or
// background reads altogether, plain queues or plain reads give the same checksums.
TEST_F(InTempDir, SameFolderWithoutFaultSucceedsWithAndWithoutBackgroundReads) {
  const std::string big(kSeveralReads, 'x'), small(1000, 'y');
  struct Refusal {
    const char* label;
    faults::Call call;
  };
  const Refusal refusals[] = {{"background reads", faults::Call::kCount},
                              {"plain queue", faults::Call::ringFlags},
                              {"plain reads", faults::Call::ring}};
  for (const Refusal& r : refusals) {
    writeFile("big", big);
    writeFile("small", small);
    if (r.call != faults::Call::kCount) faults::armEvery(r.call, 1, kDenied);
    const auto sweepAndCheck = [&] {
      const int status = sweepCurrentDirectory();
      const auto hex = [](const std::string& s) {
        const auto t = toHex(sha256(std::as_bytes(std::span(s.data(), s.size()))));
        return std::string(t.begin(), t.end());
      };
      const bool right = readFile("checksums256/big.checksum") == hex(big) &&
                         readFile("checksums256/small.checksum") == hex(small);
      std::exit(right ? status : 3);
    };
    EXPECT_EXIT(sweepAndCheck(), ::testing::ExitedWithCode(0), ::testing::Eq("")) << r.label;
    faults::disarm();
  }
}

}  // namespace
