/*
 * Checks two rules on literal names and hand-built entries, with no files created: where a
 * source's checksum file lies, and which entries are selected by kind, size and metadata.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "digest/digest.hpp"
#include "sweep/sweep.hpp"
#include "testdir.hpp"

namespace {

TEST(ChecksumPath, SuffixIsAppendedToTheWholeName) {
  // A string, not a char: "." + a char would be pointer arithmetic instead of joining text.
  const std::string sep(1, plat::kSeparator);
  EXPECT_EQ(checksumPath("archive.tar.gz"),
            "." + sep + "checksums256" + sep + "archive.tar.gz.checksum");
  EXPECT_EQ(checksumPath("README"), "." + sep + "checksums256" + sep + "README.checksum");
}

TEST(Selection, SizeLimitKindAndMetadata) {
  struct Case {
    plat::Kind kind;
    std::int64_t size;
    bool hasMetadata;
    bool selected;
  };
  // The limit itself is excluded: kSizeLimit - 1 passes, kSizeLimit doesn't. The last row differs
  // from accepted files only in lacking metadata, so that alone must refuse it.
  const Case cases[] = {
      {plat::Kind::file, 0, true, true},
      {plat::Kind::file, kSizeLimit - 1, true, true},
      {plat::Kind::file, kSizeLimit, true, false},
      {plat::Kind::file, -1, true, true},  // signed comparison, as the size is reported
      {plat::Kind::link, 12, true, true},
      {plat::Kind::directory, 0, true, false},
      {plat::Kind::special, 0, true, false},
      {plat::Kind::unknown, 0, false, false},
      {plat::Kind::file, 10, false, false},
  };
  for (const auto& c : cases) {
    plat::Entry e{"x", c.size, c.kind, c.hasMetadata};
    EXPECT_EQ(isSelected(e), c.selected)
        << "kind " << int(c.kind) << " size " << c.size << " metadata " << c.hasMetadata;
  }
}

}  // namespace
