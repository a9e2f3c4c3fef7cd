// Lists of paths for --files-from: how lines and NUL-ended paths are read, what is refused as
// leading out of FOLDER, and what each folder's names the list takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "verify/tree/filelist.hpp"

namespace {

using verify::FileList;

// An empty folder prefix takes in the whole list. The paths are copied into strings so that they
// compare with the expected vectors, in the order the list gives them.
std::vector<std::string> pathsOf(const FileList& list) {
  const auto all = list.below("");
  return {all.begin(), all.end()};
}

TEST(FileList, ReadsPathsAsTheyAreMeant) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string bytes;
    // Passed to parse(): true when paths end with NUL bytes, false when they are lines.
    bool nul;
    // Expected in byte order with duplicates dropped: b, a/x, a/x, c comes back as a/x, b, c.
    std::vector<std::string> paths;
    // Whether the list names FOLDER itself, which sets whole() and adds no path.
    bool whole;
  };
  // The s suffix matters where the bytes hold a NUL: a plain literal would end at the first one.
  const Case cases[] = {
      {"lines, the last without its end", "b\na/x\na/x\nc", false, {"a/x", "b", "c"}, false},
      {"CRLF line ends, as Windows makes them", "one\r\ntwo\r\n", false, {"one", "two"}, false},
      {"a byte-order mark", "\xEF\xBB\xBFone\n", false, {"one"}, false},
      {"empty lines skipped", "\n\none\n\r\n\n", false, {"one"}, false},
      {"find's ./ and doubled slashes", "./a//b/\n./c\n", false, {"a/b", "c"}, false},
      {"FOLDER itself", ".\nx\n", false, {"x"}, true},
      {"NUL-ended, newlines and CRs in names", "a\nb\0c\r\0\0"s, true, {"a\nb", "c\r"}, false},
      {"names that are not UTF-8", "\xff\xfe\0"s, true, {"\xff\xfe"}, false},
      {"dots inside names", "..a\na..\n.x/y.\n", false, {"..a", ".x/y.", "a.."}, false},
      {"nothing at all", "", false, {}, false},
  };
  for (const Case& c : cases) {
    FileList list;
    EXPECT_EQ(list.parse(c.bytes, c.nul), std::nullopt) << c.label;
    EXPECT_EQ(pathsOf(list), c.paths) << c.label;
    EXPECT_EQ(list.whole(), c.whole) << c.label;
  }
}

// Refusal goes by how a path is spelled: a/../b is refused although it would stay inside FOLDER,
// while names such as "a.." in the test above pass.
TEST(FileList, RefusesWhatLeadsOutOfFolder) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool nul;
    const char* complaint;
  };
  // Octal escapes keep the UTF-16 mark apart from the letter after it: in "\xfea" the a would be
  // read as another hex digit.
  const Case cases[] = {
      {"ok\n/etc/passwd\n", false, "'/etc/passwd' in the list is not relative to FOLDER"},
      {"a/../../b\n", false, "'a/../../b' in the list may lead out of FOLDER"},
      {"a/../b\n", false, "'a/../b' in the list may lead out of FOLDER"},
      {"..\0"s, true, "'..' in the list may lead out of FOLDER"},
      {"a\0b\n"s, false,
       "a NUL byte in the list of lines: give -0 for paths ended by NUL bytes (a list must be "
       "UTF-8, not UTF-16)"},
      // UTF-16, as PowerShell 5 writes a redirection.
      {"\377\376a\0\n\0"s, false,
       "a NUL byte in the list of lines: give -0 for paths ended by NUL bytes (a list must be "
       "UTF-8, not UTF-16)"},
  };
  for (const Case& c : cases) {
    FileList list;
    EXPECT_EQ(list.parse(c.bytes, c.nul), std::optional<std::string>(c.complaint)) << c.bytes;
  }
}

TEST(FileList, WindowsPathsOnWindowsOnly) {
  FileList list;
  // On Windows the complaint shows C:/x, so backslashes have become slashes by the time the path
  // is judged.
  const auto complaint = list.parse("a\\b\nC:\\x\n", false);
  if (plat::kSeparator == '\\') {
    EXPECT_EQ(complaint, "'C:/x' in the list is not relative to FOLDER");
    FileList backslashes;
    EXPECT_EQ(backslashes.parse(".\\a\\b\n", false), std::nullopt);
    EXPECT_EQ(pathsOf(backslashes), std::vector<std::string>{"a/b"});
  } else {
    // Both are names of the folder itself: a backslash and a colon are bytes like any other.
    EXPECT_EQ(complaint, std::nullopt);
    // Upper-case C (0x43) sorts before lower-case a (0x61).
    EXPECT_EQ(pathsOf(list), (std::vector<std::string>{"C:\\x", "a\\b"}));
  }
}

TEST(FileList, EachFolderGetsTheNamesListedInIt) {
  FileList list;
  // "a" and "a/x" lie apart in byte order, with "a.txt" between them.
  ASSERT_EQ(list.parse("a\na.txt\na/x\na/y/z\nb/c\nd\n", false), std::nullopt);
  struct Want {
    std::string name;
    // named: the list holds this very path; through: it holds paths below it. Both can be true of
    // one name.
    bool named, through;
  };
  const auto children = [&](std::string_view folder) {
    std::vector<Want> got;
    for (const auto& c : list.children(folder))
      got.push_back({std::string(c.name), c.named, c.through});
    return got;
  };
  const auto same = [](const std::vector<Want>& a, const std::vector<Want>& b) {
    // Unequal sizes end the comparison here, so the loop can index both vectors.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].name != b[i].name || a[i].named != b[i].named || a[i].through != b[i].through)
        return false;
    return true;
  };
  // The name "a" must come once with both flags set, although a.txt sorts between "a" and "a/x"
  // ('.' is 0x2E, '/' is 0x2F).
  EXPECT_TRUE(
      same(children(""),
           {{"a", true, true}, {"a.txt", true, false}, {"b", false, true}, {"d", true, false}}));
  EXPECT_TRUE(same(children("a/"), {{"x", true, false}, {"y", false, true}}));
  EXPECT_TRUE(same(children("a/y/"), {{"z", true, false}}));
  // A folder the list never mentions has no children, which is no error.
  EXPECT_TRUE(same(children("c/"), {}));
  // Unlike children(), below() goes to any depth and gives full paths; "a" itself and a.txt do not
  // start with "a/" and stay out.
  const auto below = list.below("a/");
  EXPECT_EQ(std::vector<std::string>(below.begin(), below.end()),
            (std::vector<std::string>{"a/x", "a/y/z"}));
}

}  // namespace
