// The checksum-file parser and reader, the escaping of names in report lines, the rule that tells
// an edit from possible damage, the order of paths in a tree, a file changed while it is hashed,
// the lines of a walk with or without sizes, and the outcomes and exit status that the counts
// of a run come to.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.hpp"
#include "format/checksum_file.hpp"
#include "format/format.hpp"
#include "platform/copy.hpp"
#include "platform/faults.hpp"
#include "testdir.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/base/verdict.hpp"
#include "verify/program/verify.hpp"
#include "verify/report/output.hpp"
#include "verify/report/summary.hpp"
#include "verify/tree/walk.hpp"

namespace {

const std::string kDigits = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Appends rather than adds: g++ 12 warns wrongly on some a + b of strings.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const auto part : parts) s.append(part);
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  return s;
}

TEST(ParseChecksum, AcceptedAndRefusedContents) {
  const Digest empty = sha256({});
  struct Case {
    const char* label;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"as the sweep writes it", kDigits, true},
      {"one final LF", cat({kDigits, "\n"}), true},
      {"one final CRLF", cat({kDigits, "\r\n"}), true},
      {"upper case", upper(kDigits), true},
      {"mixed case and CRLF", cat({upper(kDigits.substr(0, 32)), kDigits.substr(32), "\r\n"}),
       true},
      {"empty", "", false},
      {"only a line end", "\n", false},
      {"63 digits", kDigits.substr(1), false},
      {"63 digits and LF", cat({kDigits.substr(1), "\n"}), false},
      {"65 digits", cat({kDigits, "0"}), false},
      {"two LFs", cat({kDigits, "\n\n"}), false},
      {"lone CR", cat({kDigits, "\r"}), false},
      {"LF CR", cat({kDigits, "\n\r"}), false},
      {"CRLF then more", cat({kDigits, "\r\nx"}), false},
      {"trailing space", cat({kDigits, " "}), false},
      {"leading space", cat({" ", kDigits.substr(1)}), false},
      {"sha256sum line", cat({kDigits, "  name\n"}), false},
      {"byte-order mark", cat({"\xEF\xBB\xBF", kDigits}), false},
      {"letter beyond f", cat({kDigits.substr(0, 63), "g"}), false},
      {"NUL inside", cat({kDigits.substr(0, 10), std::string(1, '\0'), kDigits.substr(11)}), false},
      {"one past the longest read", cat({kDigits, "\r\n\n"}), false},
  };
  for (const auto& c : cases) {
    const auto got = parseChecksum(c.content);
    EXPECT_EQ(got.has_value(), c.accepted) << c.label;
    if (got && c.accepted) {
      EXPECT_EQ(*got, empty) << c.label;
    }
  }
}

// Both ways of reading a checksum file agree on what its bytes say; they differ only where no
// regular file is at the name, which beneath a folder of copies is no more than unreadable.
TEST_F(InTempDir, ChecksumFileReadByNameOrBeneathARoot) {
  using Is = ChecksumFile::Is;
  struct Case {
    const char* label;
    const char* name;
    Is byName, beneath;
  };
  std::filesystem::create_directory("folder");
  writeFile("plain", kDigits);
  writeFile("crlf", cat({kDigits, "\r\n"}));
  writeFile("other", "not a digest\n");
  writeFile("long", cat({kDigits, "\r\n\n"}));
  const Case cases[] = {
      {"well formed", "plain", Is::proper, Is::proper},
      {"with a CRLF", "crlf", Is::proper, Is::proper},
      {"other bytes", "other", Is::improper, Is::improper},
      {"one byte too long", "long", Is::improper, Is::improper},
      {"a folder", "folder", Is::improper, Is::unreadable},
      {"missing", "missing", Is::unreadable, Is::unreadable},
  };
  plat::Root root;
  ASSERT_FALSE(plat::openRoot(".", root));
  for (const auto& c : cases) {
    const auto byName = readChecksumFile(c.name);
    const auto beneath = readChecksumFile(root, c.name);
    EXPECT_EQ(byName.is, c.byName) << c.label;
    EXPECT_EQ(beneath.is, c.beneath) << c.label;
    EXPECT_EQ(bool(byName.failure), c.byName == Is::unreadable) << c.label;
    EXPECT_EQ(bool(beneath.failure), c.beneath == Is::unreadable) << c.label;
    if (c.byName != Is::proper) continue;
    EXPECT_EQ(byName.digest, sha256({})) << c.label;
    EXPECT_EQ(beneath.digest, sha256({})) << c.label;
    EXPECT_EQ(byName.stamp, beneath.stamp) << c.label;
    EXPECT_EQ(byName.stamp.size, static_cast<std::int64_t>(readFile(c.name).size())) << c.label;
  }
}

TEST(EscapeName, AsSha256sumWritesItsCheckLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\nb", "\\a\\nb"},
      {"back\\slash", "\\back\\\\slash"},
      {"\\\n", "\\\\\\\\n"},
      {"carriage\rreturn", "carriage\rreturn"},
  };
  for (const auto& [name, line] : cases) EXPECT_EQ(escapeName(name), line) << name;
}

// The kinds of failure add up to one FAILED figure, each line once: a damaged line counts among
// the mismatched, a line changed while it was read among the unreadable.
TEST(Counts, OutcomesAndStatusCountEachLineOnce) {
  struct Case {
    const char* name;
    verify::Counts counts;
    std::size_t ok, failed, moved;
    int status;
    std::size_t imported = 0;
  };
  verify::Counts clean, failing, broken;
  clean.ok = 3;
  clean.moved = 2;
  clean.imported = 4;
  failing.ok = 1;
  failing.mismatched = 3;
  failing.damaged = 2;
  failing.modified = 1;
  failing.unreadable = 2;
  failing.unsettled = 1;
  failing.improper = 1;
  failing.missing = 1;
  broken.ok = 1;
  broken.unlisted = true;
  for (const Case& c : {Case{"clean", clean, 3, 0, 2, 0, 4}, Case{"failing", failing, 1, 7, 0, 1},
                        Case{"broken", broken, 1, 0, 0, 2}}) {
    SCOPED_TRACE(c.name);
    const auto outcomes = c.counts.outcomes();
    std::vector<std::string_view> names;
    for (const auto& [name, n] : outcomes) names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string_view>{"OK", "FAILED", "NEW", "ADDED", "UPDATED", "REPLACED",
                                             "REMOVED", "MOVED", "REPAIRED", "IMPORTED"}));
    EXPECT_EQ(outcomes[0].second, c.ok);
    EXPECT_EQ(outcomes[1].second, c.failed);
    EXPECT_EQ(outcomes[7].second, c.moved);
    EXPECT_EQ(outcomes[9].second, c.imported);
    EXPECT_EQ(c.counts.status(), c.status);
  }
  // Every verdict that makes a line has its words, and fails where its outcome says so.
  for (const verify::Meaning& m : verify::kMeanings) {
    if (m.outcome.empty()) continue;
    EXPECT_FALSE(m.words.empty());
    EXPECT_EQ(m.failure, m.outcome == "FAILED") << m.words;
  }
}

// The warnings after a run say what happened to the files that failed to be read: gone,
// changed while read, or neither (sha256sum's words); and count the files that got no line for
// their size alone, by the limit the run took.
TEST(Summary, WarningsTellWhatHappened) {
  struct Case {
    const char* label;
    verify::Counts counts;
    verify::Mode mode;
    std::string err;
  };
  const std::string w = "sha256sweep-verify: WARNING: ";
  const auto counts = [](std::size_t unreadable, std::size_t gone, std::size_t unsettled,
                         std::size_t large) {
    verify::Counts c;
    c.unreadable = unreadable;
    c.gone = gone;
    c.unsettled = unsettled;
    c.large = large;
    return c;
  };
  verify::Mode sized, adding;
  sized.maxSize = 2ull << 30;
  adding.keep = verify::Keep::add;
  verify::Counts added = counts(0, 0, 0, 2);
  added.added = 1;
  const Case cases[] = {
      {"unreadable", counts(1, 0, 0, 0), {}, w + "1 listed file could not be read\n"},
      {"gone", counts(2, 2, 0, 0), {}, w + "2 listed files are missing\n"},
      {"changed while read",
       counts(1, 0, 1, 0),
       {},
       w + "1 listed file changed while it was read\n"},
      {"all three",
       counts(6, 2, 1, 0),
       {},
       w + "3 listed files could not be read\n" + w + "2 listed files are missing\n" + w +
           "1 listed file changed while it was read\n"},
      {"one large", counts(0, 0, 0, 1), {}, w + "1 file of 256 MiB or more has no checksum\n"},
      {"large past --max-size", counts(0, 0, 0, 3), sized,
       w + "3 files larger than 2 GiB have no checksum\n"},
      {"large in --add's summary", added, adding,
       w + "2 files of 256 MiB or more have no checksum\nsha256sweep-verify: 1 checksum added, 0 "
           "updated, 0 removed, 2 files too large\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    {
      verify::Output out;
      verify::tell(out, c.mode, c.counts);
      out.flush();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.label;
  }
}

TEST(ModifiedSince, LaterIsAnEditBeyondTheSlackOfWholeSeconds) {
  constexpr std::int64_t s = 1'000'000'000, ms = 1'000'000;
  const std::int64_t whole = 1'700'000'000 * s;  // as FAT and some shares keep times
  const std::int64_t fraction = whole + 250 * ms;
  struct Case {
    const char* label;
    std::int64_t checksum, source;
    bool edit;
  };
  const Case cases[] = {
      // Both times carry a fraction: any later time is an edit.
      {"same time", fraction, fraction, false},
      {"a nanosecond later", fraction, fraction + 1, true},
      {"a second later", fraction, fraction + s, true},
      {"a minute later", fraction, fraction + 60 * s, true},
      {"earlier: restored with an old time", fraction, fraction - 3600 * s, false},
      {"a nanosecond earlier", fraction, fraction - 1, false},
      // Both whole seconds: either may be rounded by up to 2 s.
      {"whole: same time", whole, whole, false},
      {"whole: a second later, as a 1 s share rounds", whole, whole + s, false},
      {"whole: exactly 2 s later, as FAT rounds", whole, whole + 2 * s, false},
      {"whole: 4 s later", whole, whole + 4 * s, true},
      {"whole: earlier", whole, whole - 3600 * s, false},
      // One whole, one with a fraction: that one came from a whole-second place, so the slack.
      {"whole checksum, source 1.25 s later", whole, whole + s + 250 * ms, false},
      {"whole checksum, source just past 2 s", whole, whole + 2 * s + 1, true},
      {"whole source 1.75 s later", fraction, whole + 2 * s, false},
      {"whole source 2.75 s later", fraction, whole + 3 * s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(modifiedSince(c.source, c.checksum), c.edit) << c.label;
}

TEST(PathBefore, FolderContentsGoWhereTheNameAndASlashFall) {
  struct Case {
    std::string_view a;
    bool aFolder;
    std::string_view b;
    bool bFolder;
  };
  // Each: a comes strictly before b.
  const Case cases[] = {
      {"a", false, "a", true},          // a folder's own line, then its contents
      {"a b", false, "a", true},        // ' ' < '/'
      {"a.txt", false, "a", true},      // '.' < '/'
      {"a", true, "a0", false},         // '/' < '0'
      {"a", true, "a0", true},          //
      {"a.d", true, "a", true},         // a.d/x before a/x
      {"a", true, "a\xC3\xA9", false},  // bytes past ASCII come after '/'
      {"ab", false, "b", true},         //
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(verify::pathBefore(c.a, c.aFolder, c.b, c.bFolder)) << c.a << " < " << c.b;
    EXPECT_FALSE(verify::pathBefore(c.b, c.bFolder, c.a, c.aFolder)) << c.b << " < " << c.a;
  }
  EXPECT_FALSE(verify::pathBefore("a", true, "a", true));
}

// A file rewritten while the engine reads it: its digest is of no version of the file, so it
// is hashed once more and the line tells what that second pass saw. The file is several
// reads long; the test seam rewrites it before a read in its middle.
constexpr std::size_t kLong = 16u << 20;
std::chrono::seconds gNewTimeAfterChecksum{0};

std::string content(char c) { return std::string(kLong, c); }

std::string hex(const std::string& s) {
  const auto t = toHex(sha256(std::as_bytes(std::span(s.data(), s.size()))));
  return {t.begin(), t.end()};
}

void setTime(std::chrono::seconds afterChecksum) {
  namespace fs = std::filesystem;
  fs::last_write_time("f", fs::last_write_time("checksums256/f.checksum") + afterChecksum);
}

void rewrite() {
  std::ofstream("f", std::ios::binary) << content('n');
  setTime(gNewTimeAfterChecksum);
}

TEST_F(InTempDir, FileChangedWhileHashedIsHashedOnceMore) {
  using std::chrono::seconds;
  struct Case {
    const char* label;
    char checksumOf;        // the content the checksum file holds the digest of
    seconds before, after;  // the file's time, from its checksum file's, before and after
    int status;
    std::string err;
  };
  const std::string mismatch = "sha256sweep-verify: WARNING: 1 computed checksum did NOT match\n";
  // The times tell whether the line comes from the second pass: the edit rule reads the time
  // seen after it.
  const Case cases[] = {
      {"the new content matches", 'n', seconds(0), seconds(60), 0, ""},
      {"edited", 'o', seconds(0), seconds(60), 1, mismatch},
      {"changed with its time put back", 'o', seconds(60), seconds(0), 1,
       mismatch + "sha256sweep-verify: WARNING: 1 file changed without a modification time "
                  "that shows an edit: possible damage\nsha256sweep-verify: damaged: f\n"},
  };
  for (const auto& c : cases) {
    writeFile("f", content('o'));
    std::filesystem::create_directory("checksums256");
    writeFile("checksums256/f.checksum", hex(content(c.checksumOf)));
    setTime(c.before);
    gNewTimeAfterChecksum = c.after;
    faults::armChange(faults::Call::read, 6, rewrite);
    EXPECT_EXIT(std::exit(verifyMain({"--status", "--quiet"}, "test")),
                ::testing::ExitedWithCode(c.status), ::testing::Eq(c.err))
        << c.label;
    faults::disarm();
  }
}

// Past a number of names the walk leaves the sources' sizes to the engine; which names get
// which line must not depend on it.
TEST_F(InTempDir, WalkGivesTheSameLinesWithOrWithoutSizes) {
  namespace fs = std::filesystem;
  fs::create_directories("checksums256");
  fs::create_directories("sub");
  writeFile("checked", "12345");  // a source
  writeFile("checksums256/checked.checksum", kDigits);
  writeFile("checksums256/gone.checksum", kDigits);  // its source is missing
  writeFile("new", "abc");                           // no checksum file yet
  writeFile("sub/inner", "x");                       // a folder never swept: new
  struct Line {
    std::string path;
    verify::Listed listed;
    bool operator==(const Line&) const = default;
  };
  const auto linesOf = [](const verify::Plan& plan, std::vector<Line>& lines) {
    for (const auto& s : plan.segments) {
      ASSERT_NE(s.folder, nullptr) << s.report;
      for (std::size_t i = s.from; i < s.to; ++i) {
        const Listing::Item item(s.folder->lines[i]);
        lines.push_back({s.folder->path + std::string(item.name()), verify::factsOf(item).listed});
      }
    }
  };
  using verify::Listed;
  const std::vector<Line> expected = {{"checked", Listed::checksum},
                                      {"gone", Listed::checksum},
                                      {"new", Listed::fresh},
                                      {"sub/inner", Listed::fresh}};
  const verify::Plan sized = verify::walk(".", true, SIZE_MAX);
  const verify::Plan unsized = verify::walk(".", true, 0);
  std::vector<Line> lines;
  linesOf(sized, lines);
  EXPECT_EQ(lines, expected);
  lines.clear();
  linesOf(unsized, lines);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(sized.files, 2u);
  EXPECT_EQ(unsized.files, 2u);
  EXPECT_EQ(sized.bytes, 5u);
  EXPECT_EQ(unsized.bytes, 0u);
}

}  // namespace
