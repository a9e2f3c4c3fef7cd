#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "digest.hpp"
#include "sweep.hpp"
#include "testdir.hpp"

namespace {

using TaskTest = InTempDir;

std::string expectedHex(const std::string& content) {
  const auto text = toHex(sha256(std::as_bytes(std::span(content.data(), content.size()))));
  return {text.begin(), text.end()};
}

// Streaming in chunks must give the digest of the whole file at once, at every length where
// the last read ends on, just before or just after a chunk boundary, and whether the file is
// read by the hashing thread itself or read ahead by the helper.
TEST_F(TaskTest, LengthsAroundTheChunkSizeMatchOneShotDigest) {
  constexpr std::size_t B = 4096;
  plat::File out;
  ASSERT_FALSE(plat::makeOutputDir(kOutputDir, out));
  const std::size_t lengths[] = {0, 1, B - 1, B, B + 1, 2 * B + 1, 7 * B + 3};
  for (const bool readAhead : {false, true}) {
    Scratch scratch(B, 2 * B);
    scratch.processorFree = readAhead;
    scratch.readAheadFrom = 0;
    for (const std::size_t length : lengths) {
      std::string content(length, '\0');
      for (std::size_t i = 0; i < length; ++i) content[i] = static_cast<char>(i * 131 + length);
      const std::string name = (std::ostringstream() << "f" << length).str();
      writeFile(name, content);
      CompletionCounter pending;
      pending.add(1);
      iterThisFile(name, pending, out, scratch);
      pending.wait();  // returns only because the task took itself off
      EXPECT_EQ(readFile("checksums256/" + name + ".checksum"), expectedHex(content))
          << "length " << length << (readAhead ? ", read ahead" : "");
    }
  }
}

TEST(ChecksumPath, SuffixIsAppendedToTheWholeName) {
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
