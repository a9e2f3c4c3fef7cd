// Sharing a tree among runs: the share of a path, fixed forever by a table computed apart from
// the program (Python's hashlib: the first 8 bytes of SHA-256 of the path, big-endian, modulo
// N, plus 1), shares balanced by count, and the temporary files that tell which share wrote
// them and which run may remove them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "format/format.hpp"
#include "testdir.hpp"
#include "verify/base/shard.hpp"
#include "verify/store/store.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Shard, SharesOfPathsAreFixed) {
  struct Case {
    std::string path;
    std::uint32_t of1, of2, of4, of7;
  };
  // python3 -c 'import hashlib; h = int.from_bytes(hashlib.sha256(P).digest()[:8], "big");
  //             print([h % n + 1 for n in (1, 2, 4, 7)])'
  const Case cases[] = {
      {"", 1, 1, 1, 2},
      {"a", 1, 1, 3, 5},
      {"a/", 1, 2, 4, 7},  // a folder's path, with its '/'
      {"a/b/", 1, 1, 1, 7},
      {"photos/2019/img_0001.jpg", 1, 1, 1, 6},
      {"new\nline", 1, 2, 4, 7},  // the name's bytes, never its escaped form
      {"back\\slash", 1, 1, 3, 1},
      {"\xff\xfe-not-utf8", 1, 2, 4, 6},
      {"r\xc3\xa9sum\xc3\xa9.txt", 1, 1, 3, 7},
      {std::string(55, 'x'), 1, 1, 1, 5},  // the longest path of one block
      {std::string(56, 'y'), 1, 1, 3, 7},  // its padding takes a second block
      {std::string(64, 'z'), 1, 2, 2, 7},
  };
  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "deep/";
  deep += "file";
  const Case longer{deep, 1, 2, 4, 5};
  for (const Case& c : cases) {
    EXPECT_EQ(verify::shareOf(c.path, 1), c.of1) << c.path;
    EXPECT_EQ(verify::shareOf(c.path, 2), c.of2) << c.path;
    EXPECT_EQ(verify::shareOf(c.path, 4), c.of4) << c.path;
    EXPECT_EQ(verify::shareOf(c.path, 7), c.of7) << c.path;
  }
  EXPECT_EQ(verify::shareOf(longer.path, 4), longer.of4);
  EXPECT_EQ(verify::shareOf(longer.path, 7), longer.of7);
}

TEST(Shard, EachPathHasOneShareAndSharesAreEven) {
  // Names alike but for their last digits, as a camera or a log rotation makes them.
  constexpr int kPaths = 14000;
  for (const std::uint32_t n : {2u, 7u, 64u}) {
    std::vector<int> count(n + 1);
    for (int i = 0; i < kPaths; ++i) {
      const std::string path = "dir/IMG_" + std::to_string(10000 + i) + ".jpg";
      const std::uint32_t share = verify::shareOf(path, n);
      ASSERT_TRUE(share >= 1 && share <= n) << path;
      EXPECT_TRUE(verify::owns({share, n}, path)) << path;
      EXPECT_FALSE(verify::owns({share % n + 1, n}, path)) << path;
      ++count[share];
    }
    const double even = double{kPaths} / n;
    for (std::uint32_t k = 1; k <= n; ++k) {
      EXPECT_GT(count[k], even * 0.8) << k << "/" << n;
      EXPECT_LT(count[k], even * 1.2) << k << "/" << n;
    }
  }
  EXPECT_TRUE(verify::owns({1, 1}, "anything"));
}

TEST(Shard, TemporaryNamesTellTheirShare) {
  const std::string share = verify::shareTag({3, 8});
  EXPECT_EQ(share, "3of8");
  EXPECT_EQ(verify::shareTag({1, 1}), "");
  std::string shared, whole;
  appendTemporaryName(shared, temporaryTag(share), 12);
  appendTemporaryName(whole, temporaryTag(), 12);
  for (const std::string& name : {shared, whole}) {
    EXPECT_TRUE(isTemporary(name)) << name;
    EXPECT_FALSE(checksumOf(name)) << name;
  }
  EXPECT_EQ(temporaryShare(shared), "3of8");
  EXPECT_EQ(temporaryShare(whole), "");
  struct Case {
    const char* name;
    const char* share;
  };
  const Case cases[] = {
      {".sha256sweep-3of8-0123456789abcdef-12.tmp", "3of8"},
      {".sha256sweep-10of100-0123456789abcdef-1.tmp", "10of100"},
      {".sha256sweep-0123456789abcdef-12.tmp", ""},  // the sweep's, or a run of the whole tree
      {".sha256sweep-of8-0123456789abcdef-1.tmp", ""},
      {".sha256sweep-3of-0123456789abcdef-1.tmp", ""},
      {"3of8.checksum", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(temporaryShare(c.name), c.share) << c.name;
}

using LeftoversInTempDir = InTempDir;

TEST_F(LeftoversInTempDir, ARunRemovesItsShareTemporariesAndOthersOnlyWhenStale) {
  fs::create_directory("checksums256");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  struct Case {
    const char* name;
    bool stale;
    bool goneFor3of8, goneForWholeTree;
  };
  const Case cases[] = {
      {".sha256sweep-3of8-00000000000000aa-1.tmp", false, true, false},
      {".sha256sweep-3of8-00000000000000ab-1.tmp", true, true, true},
      {".sha256sweep-4of8-00000000000000ac-1.tmp", false, false, false},
      {".sha256sweep-3of4-00000000000000ad-1.tmp", false, false, false},
      {".sha256sweep-4of8-00000000000000ae-1.tmp", true, true, true},
      {".sha256sweep-00000000000000af-1.tmp", false, false, true},
      {".sha256sweep-00000000000000b0-1.tmp", true, true, true},
  };
  for (const char* share : {"3of8", ""}) {
    std::vector<std::string> names;
    for (const Case& c : cases) {
      writeFile(std::string("checksums256/") + c.name, "x");
      if (c.stale) fs::last_write_time(std::string("checksums256/") + c.name, old);
      names.emplace_back(c.name);
    }
    verify::removeLeftovers("checksums256", names, share);
    for (const Case& c : cases) {
      const bool gone = *share != '\0' ? c.goneFor3of8 : c.goneForWholeTree;
      EXPECT_EQ(!fs::exists(std::string("checksums256/") + c.name), gone)
          << c.name << " for '" << share << "'";
    }
  }
}

}  // namespace
