// Failures that are hard to stage for real, made to happen on a chosen system call. Each run
// of the sweep ends the process, so it runs in a death-test child.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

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

// The checksum file from an earlier run, which no failure of this one may touch.
const std::string kOld(64, '0');

std::vector<std::string> entries(const char* folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string hexOf(const std::string& s) {
  const auto t = toHex(sha256(std::as_bytes(std::span(s.data(), s.size()))));
  return std::string(t.begin(), t.end());
}

// For looking at what a run left once its death-test child has ended. On Windows that child
// runs the test again in a new process, which makes a temporary folder of its own; a folder
// named after the test is the same in both.
class LeftByTheRun : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "sweep-faults-";
    name.append(test->test_suite_name()).append("-").append(test->name());
    std::replace(name.begin(), name.end(), '/', '-');
    shared_ = std::filesystem::temp_directory_path() / name;
    // Emptied rather than made anew: Windows removes no folder that is a process's current one,
    // as it is the parent's while the child starts.
    std::filesystem::create_directory(shared_);
    for (const auto& e : std::filesystem::directory_iterator(shared_))
      std::filesystem::remove_all(e.path());
    std::filesystem::current_path(shared_);
  }
  void TearDown() override {
    faults::disarm();
    InTempDir::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(shared_, ignored);
  }

 private:
  std::filesystem::path shared_;
};

class FaultTest : public LeftByTheRun, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, ReportsTheFailureAndExitsWithStatus2) {
  const FaultCase& c = GetParam();
  writeFile("big", std::string(c.size, 'x'));
  std::filesystem::create_directory("checksums256");
  writeFile("checksums256/big.checksum", kOld);
  faults::arm(c.call, c.nth, c.error);
  EXPECT_EXIT(sweepCurrentDirectory(), ::testing::ExitedWithCode(2), ::testing::Eq(c.report));
  // Whichever step failed, the old checksum file keeps its digits, and no temporary file is
  // left beside it.
  EXPECT_EQ(readFile("checksums256/big.checksum"), kOld);
  EXPECT_EQ(entries("checksums256"), std::vector<std::string>{"big.checksum"});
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
        // The opens for writing come in this order: the create that finds the checksum file
        // there, the open of that file, the temporary file's create.
        FaultCase{"create", faults::Call::create, 1, kFull,
                  "panic: open " + out("big") + ": " + sys(kFull) + "\n"},
        FaultCase{"open_old", faults::Call::create, 2, kDenied,
                  "panic: open " + out("big") + ": " + sys(kDenied) + "\n"},
        FaultCase{"create_temporary", faults::Call::create, 3, kFull,
                  "panic: open " + out("big") + ": " + sys(kFull) + "\n"},
        FaultCase{"write", faults::Call::write, 1, kFull,
                  "panic: write " + out("big") + ": " + sys(kFull) + "\n"},
        FaultCase{"short_write", faults::Call::write, 1, faults::kShortWrite,
                  "panic: short write\n"},
        FaultCase{"close", faults::Call::close, 1, kIo,
                  "panic: close " + out("big") + ": " + sys(kIo) + "\n"},
        FaultCase{"rename", faults::Call::rename, 1, kIo,
                  "panic: rename " + out("big") + ": " + sys(kIo) + "\n"}),
    [](const auto& tp) { return std::string(tp.param.label); });

// A checksum file that a failing run created for a file that had none is removed again, so
// that it is never left empty or cut short.
TEST_F(LeftByTheRun, NewChecksumFileCutShortIsRemoved) {
  writeFile("big", std::string(1000, 'x'));
  std::filesystem::create_directory("checksums256");
  struct Case {
    faults::Call call;
    int error;
    std::string report;
  };
  const Case cases[] = {
      {faults::Call::write, kFull, "panic: write " + out("big") + ": " + sys(kFull) + "\n"},
      {faults::Call::write, faults::kShortWrite, "panic: short write\n"},
      {faults::Call::close, kIo, "panic: close " + out("big") + ": " + sys(kIo) + "\n"},
  };
  for (const Case& c : cases) {
    faults::arm(c.call, 1, c.error);
    EXPECT_EXIT(sweepCurrentDirectory(), ::testing::ExitedWithCode(2), ::testing::Eq(c.report));
    faults::disarm();
    EXPECT_EQ(entries("checksums256"), std::vector<std::string>{}) << c.report;
  }
}

// Where no file may be created beside them but the checksum files themselves may be written,
// they are rewritten in place, as they were before temporary files.
TEST_F(InTempDir, RefusedTemporaryFileRewritesInPlace) {
  const std::string data(1000, 'x');
  writeFile("big", data);
  std::filesystem::create_directory("checksums256");
  writeFile("checksums256/big.checksum", kOld);
  faults::arm(faults::Call::create, 3, kDenied);  // the temporary file's create
  const auto sweepAndCheck = [&] {
    const int status = sweepCurrentDirectory();
    const bool right = readFile("checksums256/big.checksum") == hexOf(data) &&
                       entries("checksums256") == std::vector<std::string>{"big.checksum"};
    std::exit(right ? status : 3);
  };
  EXPECT_EXIT(sweepAndCheck(), ::testing::ExitedWithCode(0), ::testing::Eq(""));
  faults::disarm();
}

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
      const bool right = readFile("checksums256/big.checksum") == hexOf(big) &&
                         readFile("checksums256/small.checksum") == hexOf(small);
      std::exit(right ? status : 3);
    };
    EXPECT_EXIT(sweepAndCheck(), ::testing::ExitedWithCode(0), ::testing::Eq("")) << r.label;
    faults::disarm();
  }
}

}  // namespace
