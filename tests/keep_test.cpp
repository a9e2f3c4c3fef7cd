// Keeping checksum files current: a checksum file is replaced whole or not at all, whichever
// step of writing it fails; --add on a tree that has not changed opens no file; a digest that
// is written is always of a file that stood still while it was read.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "format/format.hpp"
#include "platform/faults.hpp"
#include "platform/platform.hpp"
#include "testdir.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/program/verify.hpp"
#include "verify/store/store.hpp"

namespace {

namespace fs = std::filesystem;

std::string hexOf(const std::string& s) {
  const auto t = toHex(sha256(std::as_bytes(std::span(s.data(), s.size()))));
  return {t.begin(), t.end()};
}

Digest digestOf(const std::string& s) {
  return sha256(std::as_bytes(std::span(s.data(), s.size())));
}

// Names in the folder's checksums256, temporary files included.
std::vector<std::string> checksumFolder(const std::string& folder = "") {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder + "checksums256"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using KeepInTempDir = InTempDir;

TEST_F(KeepInTempDir, AFailingStepLeavesTheOldChecksumAndNoTemporaryFile) {
  struct Case {
    const char* label;
    faults::Call call;
    int error;
  };
  const Case cases[] = {
      {"creating the temporary file", faults::Call::create, kFull},
      {"writing it", faults::Call::write, kIo},
      {"a short write", faults::Call::write, faults::kShortWrite},
      {"closing it", faults::Call::close, kFull},
  };
  fs::create_directory("checksums256");
  for (const auto& c : cases) {
    writeFile("checksums256/f.checksum", hexOf("old"));
    verify::Store store;
    faults::arm(c.call, 1, c.error);
    // A step that fails once the file is handed over to be put in place (the close of a
    // batch's first file, kept open to be synced alone) is told when the batch is.
    auto report = store.write("f", digestOf("new"), 0);
    const auto late = store.settle();
    faults::disarm();
    if (!report && !late.empty()) report = late.front();
    ASSERT_TRUE(report.has_value()) << c.label;
    EXPECT_TRUE(report->starts_with("sha256sweep-verify: ") &&
                report->find("f.checksum: ") != std::string::npos)
        << c.label << ": " << *report;
    EXPECT_EQ(readFile("checksums256/f.checksum"), hexOf("old")) << c.label;
    EXPECT_EQ(checksumFolder(), std::vector<std::string>{"f.checksum"}) << c.label;
  }
}

TEST_F(KeepInTempDir, WritesMakeTheFolderOnceAndNeverDateAChecksumBeforeItsFile) {
  verify::Store store;
  fs::create_directories("sub/deeper");
  // A file dated a day ahead lends its time, in the system's own count, to its checksum.
  const auto later = fs::file_time_type::clock::now() + std::chrono::hours(24);
  writeFile("sub/b", "b");
  fs::last_write_time("sub/b", later);
  plat::Stamp b;
  ASSERT_FALSE(plat::stampOf("sub/b", b));
  const auto laterNs = b.mtime;
  EXPECT_EQ(store.write("sub/a", digestOf("a"), 0), std::nullopt);
  EXPECT_EQ(store.write("sub/b", digestOf("b"), laterNs), std::nullopt);
  EXPECT_TRUE(store.settle().empty());  // in place, synced
  EXPECT_EQ(readFile("sub/checksums256/a.checksum"), hexOf("a"));
  EXPECT_EQ(readFile("sub/checksums256/b.checksum"), hexOf("b"));
  EXPECT_EQ(fs::last_write_time("sub/checksums256/b.checksum"), fs::last_write_time("sub/b"));
  EXPECT_LT(fs::last_write_time("sub/checksums256/a.checksum"), later);
  EXPECT_EQ(checksumFolder("sub/"), (std::vector<std::string>{"a.checksum", "b.checksum"}));
  EXPECT_FALSE(fs::exists("sub/deeper/checksums256"));
  EXPECT_FALSE(fs::exists("checksums256"));

  // A folder whose checksums256 cannot be made is told once.
  writeFile("blocked", "");
  fs::create_directory("blocked.d");
  writeFile("blocked.d/checksums256", "a file in its place");
  const auto first = store.write("blocked.d/x", digestOf("x"), 0);
  const auto second = store.write("blocked.d/y", digestOf("y"), 0);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find("blocked.d/checksums256: "), std::string::npos) << *first;
  EXPECT_EQ(*second, "");

  EXPECT_EQ(store.remove("sub/a"), std::nullopt);
  EXPECT_FALSE(fs::exists("sub/checksums256/a.checksum"));
  EXPECT_TRUE(store.remove("sub/a").has_value());
  EXPECT_EQ(store.sync(), std::nullopt);
}

TEST(Temporary, NamesNeverEndInTheSuffix) {
  EXPECT_TRUE(isTemporary(".sha256sweep-0123456789abcdef-1.tmp"));
  EXPECT_FALSE(isTemporary("notes.tmp.checksum"));
  EXPECT_FALSE(isTemporary(".sha256sweep-1.tmp.checksum"));
  EXPECT_FALSE(isTemporary("x.tmp"));
}

// --add decides from the names' times alone whether a file needs hashing: on a tree that has
// not changed since its checksums were written, any open of a file fails the run.
TEST_F(KeepInTempDir, AddOpensNoFileOfATreeThatHasNotChanged) {
  for (const char* folder : {".", "a", "a/b"}) {
    fs::create_directories(std::string(folder) + "/checksums256");
    for (const char* name : {"one", "two", "three"}) {
      const std::string path = std::string(folder) + "/" + name;
      writeFile(path, path);
      writeFile(std::string(folder) + "/checksums256/" + name + ".checksum", hexOf(path));
      fs::last_write_time(
          path, fs::last_write_time(std::string(folder) + "/checksums256/" + name + ".checksum") -
                    std::chrono::seconds(10));
    }
  }
  faults::armEvery(faults::Call::open, 1, kDenied);
  EXPECT_EXIT(std::exit(verifyMain({"-r", "--add"}, "test")), ::testing::ExitedWithCode(0),
              ::testing::Eq(""));
  // The control: one file dated later is opened, and so fails.
  fs::last_write_time(
      "a/two", fs::last_write_time("a/checksums256/two.checksum") + std::chrono::seconds(10));
  EXPECT_EXIT(std::exit(verifyMain({"-r", "--add", "--status"}, "test")),
              ::testing::ExitedWithCode(1), ::testing::ContainsRegex("a/two: "));
  faults::disarm();
}

// A file rewritten while --update reads it: its first digest is of no version of the file, so
// nothing is written before a second pass over a file that stood still. The rewrite dates the
// file a minute later, as an edit.
constexpr std::size_t kLong = 16u << 20;

void rewrite() {
  const auto before = fs::last_write_time("f");
  std::ofstream("f", std::ios::binary) << std::string(kLong, 'n');
  fs::last_write_time("f", before + std::chrono::seconds(60));
}

// The checksum file is read in the process that ran the check: where death tests start a new
// process, it runs in a folder of its own.
int updateAndCheck(const std::string& expected) {
  const int status = verifyMain({"--update", "--status"}, "test");
  std::ifstream in("checksums256/f.checksum", std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), {}};
  return status == 0 && got == expected ? 0 : 10 + status;
}

TEST_F(KeepInTempDir, ADigestWrittenIsOfAFileThatStoodStill) {
  const std::string before(kLong, 'o');
  for (const bool hadChecksum : {false, true}) {
    writeFile("f", before);
    fs::remove_all("checksums256");
    if (hadChecksum) {
      fs::create_directory("checksums256");
      writeFile("checksums256/f.checksum", hexOf(before));
      fs::last_write_time("f", fs::last_write_time("checksums256/f.checksum"));
    }
    faults::armChange(faults::Call::read, 6, rewrite);
    EXPECT_EXIT(std::exit(updateAndCheck(hexOf(std::string(kLong, 'n')))),
                ::testing::ExitedWithCode(0), ::testing::Eq(""))
        << hadChecksum;
    faults::disarm();
  }
}

}  // namespace
