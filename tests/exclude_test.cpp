// Exclusion patterns: what each shape of pattern leaves out, the patterns refused, the lines of
// a pattern file, and, where rsync is installed, the same answers from rsync itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testdir.hpp"
#include "verify/tree/exclude.hpp"

namespace {

// Appends rather than adds: g++ 12 warns wrongly on some a + b of strings.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (const auto part : parts) s.append(part);
  return s;
}

struct Row {
  std::vector<std::string> patterns;
  std::string path;
  bool folder;
  bool excluded;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // A plain name: the last name of a path, at any depth, never a part of one.
      {{"core"}, "core", false, true},
      {{"core"}, "a/b/core", false, true},
      {{"core"}, "core", true, true},
      {{"core"}, "core.1", false, false},
      {{"core"}, "score", false, false},
      {{"core"}, "core/x", false, false},
      // A star, then bytes; bytes, then a star; stars and bytes anyhow.
      {{"*.o"}, "main.o", false, true},
      {{"*.o"}, "src/deep/main.o", false, true},
      {{"*.o"}, ".o", false, true},
      {{"*.o"}, "main.oo", false, false},
      {{"*.o"}, "x.o/main.c", false, false},
      {{"tmp*"}, "tmp", false, true},
      {{"tmp*"}, "d/tmp.1", true, true},
      {{"tmp*"}, "atmp", false, false},
      {{"a*b*c"}, "axxbyyc", false, true},
      {{"a*b*c"}, "abc", false, true},
      {{"a*b*c"}, "abcbc", false, true},
      {{"a*b*c"}, "acb", false, false},
      {{"*a*"}, "d/xay", false, true},
      {{"*a*"}, "a/xy", false, false},
      {{"*"}, "anything/at/all", false, true},
      // '?' is one byte, never a '/'.
      {{"?.c"}, "a.c", false, true},
      {{"?.c"}, "ab.c", false, false},
      {{"?.c"}, ".c", false, false},
      {{"a?b"}, "a/b", false, false},
      // Classes: ranges, negation, ']' first, '-' last, escapes, POSIX names.
      {{"[a-c]x"}, "bx", false, true},
      {{"[a-c]x"}, "dx", false, false},
      {{"[!a-c]x"}, "dx", false, true},
      {{"[!a-c]x"}, "bx", false, false},
      {{"[^a]x"}, "ax", false, false},
      {{"[^a]x"}, "zx", false, true},
      {{"[]]x"}, "]x", false, true},
      {{"[]a]"}, "a", false, true},
      {{"[]a]"}, "b", false, false},
      {{"[a-]"}, "-", false, true},
      {{"[-a]"}, "-", false, true},
      {{"[\\]]"}, "]", false, true},
      {{"[\\-z]"}, "-", false, true},
      {{"[[:digit:]]*"}, "7up", false, true},
      {{"[[:digit:]]*"}, "up", false, false},
      {{"[[:upper:][:digit:]]"}, "Q", false, true},
      {{"[[:al]"}, "[", false, true},  // no ":]": a '[' and the bytes after it
      {{"[z-a]"}, "m", false, false},
      {{"x[!y]z"}, "x/z", false, false},
      // A backslash escapes a wildcard where the pattern has one; without, it is itself.
      {{"\\*"}, "*", false, true},
      {{"\\*"}, "x", false, false},
      {{"a\\?*"}, "a?b", false, true},
      {{"a\\?*"}, "ab", false, false},
      {{"fo\\o*"}, "foo", false, true},
      {{"fo\\o*"}, "fo\\o", false, false},
      {{"foo\\bar"}, "foo\\bar", false, true},
      {{"foo\\bar"}, "foobar", false, false},
      {{"a\\[b"}, "a[b", false, true},
      {{"\\\\"}, "\\\\", false, true},
      // A leading '/' ties the pattern to the folder checked.
      {{"/core"}, "core", false, true},
      {{"/core"}, "a/core", false, false},
      {{"/a/b"}, "a/b", false, true},
      {{"/a/b"}, "x/a/b", false, false},
      {{"/*.c"}, "x.c", false, true},
      {{"/*.c"}, "d/x.c", false, false},
      {{"/a/*/c"}, "a/b/c", false, true},
      {{"/a/*/c"}, "a/b/b/c", false, false},
      // A '/' inside: the path's last names, from the start of one.
      {{"b/c"}, "a/b/c", false, true},
      {{"b/c"}, "b/c", false, true},
      {{"b/c"}, "ab/c", false, false},
      {{"b/c"}, "b/c/d", false, false},
      {{"a/*/c"}, "a/x/c", false, true},
      {{"a/*/c"}, "z/a/x/c", false, true},
      {{"a/*/c"}, "za/x/c", false, false},
      {{"a/*/c"}, "a/x/y/c", false, false},
      {{"*/c"}, "c", false, false},
      {{"?/*.h"}, "src/x/y.h", false, true},
      // A trailing '/': folders only.
      {{"build/"}, "build", true, true},
      {{"build/"}, "build", false, false},
      {{"build/"}, "a/build", true, true},
      {{"*.d/"}, "x.d", true, true},
      {{"*.d/"}, "x.d", false, false},
      {{"a/b/"}, "x/a/b", true, true},
      {{"a/b/"}, "a/b", false, false},
      {{"/x*/"}, "xy", true, true},
      {{"*/"}, "any", true, true},
      {{"*/"}, "any", false, false},
      {{"core/", "core"}, "core", false, true},
      {{"core", "core/"}, "core", false, true},
      // "**" crosses folders; where it leads, the path is matched from the start of any name.
      {{"/foo/**"}, "foo/a", false, true},
      {{"/foo/**"}, "foo/a/b", false, true},
      {{"/foo/**"}, "foo", true, false},
      {{"/foo/**"}, "x/foo/a", false, false},
      {{"foo/**"}, "x/foo/a/b", false, true},
      {{"foo/**"}, "xfoo/a", false, false},
      {{"foo/**"}, "foo", true, false},
      {{"**/foo"}, "foo", false, true},
      {{"**/foo"}, "a/b/foo", false, true},
      {{"**/foo"}, "a/bfoo", false, false},
      {{"**/*.c"}, "a/b.c", false, true},
      {{"**foo"}, "afoo", false, true},
      {{"**foo"}, "a/xfoo", false, true},
      {{"**foo"}, "foo/x", false, false},
      {{"**/a/*"}, "a/x", false, true},
      {{"**/a/*"}, "b/a/x", false, true},
      {{"**/a/*"}, "ba/x", false, false},
      {{"/foo/**/bar"}, "foo/bar", false, false},
      {{"/foo/**/bar"}, "foo/x/bar", false, true},
      {{"/foo/**/bar"}, "foo/x/y/bar", false, true},
      {{"a**b"}, "a/x/b", false, true},
      {{"a**b"}, "z/a/x/b", false, true},
      {{"a**b"}, "xa/b", false, false},
      {{"a/**/*.o"}, "p/a/q/r.o", false, true},
      {{"a/**/*.o"}, "p/a/r.o", false, false},
      {{"**"}, "a/b", false, true},
      {{"**\\/a?"}, "ab", false, true},  // an escaped '/' is a '/': the one before the path
      {{"**\\/a?"}, "x/ab", false, true},
      {{"**x/y"}, "ax/y", false, true},
      {{"**x/y"}, "q/ax/y", false, true},
      {{"**x/y"}, "x/y/z", false, false},
      {{"dir/***"}, "dir", true, true},
      {{"dir/***"}, "dir", false, false},
      {{"dir/***"}, "dir/x", false, true},
      {{"dir/***"}, "a/dir/x/y", false, true},
      {{"/dir/***"}, "dir", true, true},
      {{"**/dir/***"}, "a/dir", true, true},
      // Names are bytes: spaces, line ends, bytes that are no UTF-8.
      {{"my file*"}, "d/my file.txt", false, true},
      {{"my file*"}, "myfile.txt", false, false},
      {{"a\nb"}, "a\nb", false, true},
      {{"*\n"}, "x\n", false, true},
      {{"\xff*"}, "\xff.bin", false, true},
      {{"*.txt"}, "\xff\xfe.txt", false, true},
      {{"[\xfe-\xff]"}, "\xff", false, true},
      {{"[\xfe-\xff]"}, "\xfd", false, false},
      {{"?"}, "\xff", false, true},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9", false, true},
      {{"caf?"}, "caf\xc3\xa9", false, false},  // one byte, not one character
      // Patterns that cannot match, taken as rsync takes them.
      {{"a//b"}, "a/b", false, false},
      {{"./a"}, "a", false, false},
      // Several patterns: any one of them.
      {{"*.o", "*.a", "core", "/tmp/"}, "lib/x.a", false, true},
      {{"*.o", "*.a", "core", "/tmp/"}, "tmp", true, true},
      {{"*.o", "*.a", "core", "/tmp/"}, "d/tmp", true, false},
      {{"*.o", "*.a", "core", "/tmp/"}, "x.c", false, false},
      {{"x*", "xy*", "*z", "*yz"}, "xyz", false, true},
      {{"xy*", "*yz"}, "ayz", false, true},
      {{"xy*", "*yz"}, "zy", false, false},
  };
  return table;
}

std::string shown(const std::vector<std::string>& patterns) {
  std::string s;
  for (const auto& p : patterns) s.append(s.empty() ? "'" : " '").append(p).append("'");
  return s;
}

verify::Exclusions compiled(const std::vector<std::string>& patterns) {
  verify::Exclusions exclusions;
  for (const auto& p : patterns) {
    std::string why;
    EXPECT_TRUE(exclusions.add(p, why)) << "'" << p << "': " << why;
  }
  return exclusions;
}

TEST(Exclusions, EachShapeOfPattern) {
  for (const auto& row : rows()) {
    const auto exclusions = compiled(row.patterns);
    EXPECT_FALSE(exclusions.empty());
    EXPECT_EQ(exclusions.excluded(row.path, row.folder), row.excluded)
        << shown(row.patterns) << " on '" << row.path << "'" << (row.folder ? " (folder)" : "");
    // The same as the walk asks it: the parent's path, with its '/', and the name.
    const auto slash = row.path.rfind('/');
    const auto parent = slash == std::string::npos ? std::string() : row.path.substr(0, slash + 1);
    EXPECT_EQ(exclusions.excluded(parent, row.path.substr(parent.size()), row.folder), row.excluded)
        << shown(row.patterns) << " on '" << parent << "' + name";
  }
}

// Pattern files may hold many patterns of one shape, which share a table: each must still be
// found, and nothing else.
TEST(Exclusions, ManyPatternsOfOneShape) {
  verify::Exclusions exclusions;
  std::string why;
  constexpr int kEach = 1000;
  for (int i = 0; i < kEach; ++i) {
    const auto n = std::to_string(i);
    ASSERT_TRUE(exclusions.add(cat({"name", n}), why));
    ASSERT_TRUE(exclusions.add(cat({"*.e", n}), why));
    ASSERT_TRUE(exclusions.add(cat({"p", n, "*"}), why));
    ASSERT_TRUE(exclusions.add(cat({"dir", n, "/"}), why));
  }
  ASSERT_TRUE(exclusions.add("name7", why));  // twice: still one name
  for (int i = 0; i < kEach; ++i) {
    const auto n = std::to_string(i);
    EXPECT_TRUE(exclusions.excluded(cat({"d/name", n}), false)) << n;
    EXPECT_TRUE(exclusions.excluded(cat({"x.e", n}), false)) << n;
    EXPECT_TRUE(exclusions.excluded(cat({"p", n, ".txt"}), false)) << n;
    EXPECT_TRUE(exclusions.excluded(cat({"d/dir", n}), true)) << n;
    EXPECT_FALSE(exclusions.excluded(cat({"dir", n}), false)) << n;
    EXPECT_FALSE(exclusions.excluded(cat({"name", n, "x"}), false)) << n;
    EXPECT_FALSE(exclusions.excluded(cat({"x.e", n, "x"}), false)) << n;
    EXPECT_FALSE(exclusions.excluded(cat({"xp", n}), false)) << n;
  }
  EXPECT_FALSE(exclusions.excluded("name", false));
  EXPECT_FALSE(exclusions.excluded("x.e", false));
}

TEST(Exclusions, LongNamesAndPathsNeitherOverflowNorCrawl) {
  // Matchers that recurse at each star, or go back to every star at each miss, fail here by
  // running out of stack or of time.
  const std::string as(5000, 'a');
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "a/";
  deep += "a";
  struct Case {
    std::string pattern, path;
    bool excluded;
  };
  const Case cases[] = {
      {"*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a", as, true},
      {"**a**a**a**a**b", deep, false},
      {"a/**/a/**/a", deep, true},
      {"**/a/*/b", deep, false},
      {"/a/**/a/**/[ab]", deep, true},
      {"a*b", cat({std::string(5000, 'a'), "b"}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compiled({c.pattern}).excluded(c.path, false), c.excluded) << c.pattern;
  }
}

TEST(Exclusions, MalformedPatternsAreRefusedAndLeaveTheRestAsTheyWere) {
  const std::string refused[] = {
      "",                      // nothing at all
      "/",                     // nothing but the anchor
      "//",                    // ... and a trailing '/'
      "a[b",                   // a class never closed
      "[",                     //
      "[]",                    // ']' first is a member: still open
      "[!]",                   //
      "[a\\]",                 // the ']' escaped
      "x[[:alpha:]",           //
      "[[:nope:]]",            // no such class
      "[[::]]",                //
      "a\\",                   // a backslash that escapes nothing
      "a*\\",                  //
      "\\\\\\",                //
      "x\\/",                  // the trailing '/' is the folder mark
      std::string("a\0b", 3),  // no name holds a NUL
  };
  for (const auto& pattern : refused) {
    verify::Exclusions exclusions;
    std::string why;
    EXPECT_FALSE(exclusions.add(pattern, why)) << "'" << pattern << "'";
    EXPECT_FALSE(why.empty()) << "'" << pattern << "'";
    EXPECT_TRUE(exclusions.empty()) << "'" << pattern << "'";
    ASSERT_TRUE(exclusions.add("*.o", why));
    EXPECT_FALSE(exclusions.add(pattern, why)) << "'" << pattern << "'";
    EXPECT_TRUE(exclusions.excluded("x.o", false));
    EXPECT_FALSE(exclusions.excluded("x.c", false));
    EXPECT_FALSE(exclusions.excluded("a", false));
  }
  // Strange but well-formed, as rsync takes them.
  for (const std::string pattern : {"\\\\", "-", "[z-a]", "a//b", "///", "[[:al]", "\\a"}) {
    verify::Exclusions exclusions;
    std::string why;
    EXPECT_TRUE(exclusions.add(pattern, why)) << "'" << pattern << "': " << why;
  }
}

TEST(Exclusions, NoneExcludeNothing) {
  const verify::Exclusions none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.excluded("a", false));
  EXPECT_FALSE(none.excluded("a/b", true));
}

TEST(ExclusionPatternLines, CommentsEmptyLinesAndLineEnds) {
  struct Case {
    const char* label;
    std::string content;
    std::vector<std::string> patterns;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"LF", "*.o\ncore\n", {"*.o", "core"}},
      {"no final line end", "*.o\ncore", {"*.o", "core"}},
      {"CRLF", "*.o\r\ncore\r\n", {"*.o", "core"}},
      {"comments and empty lines", "# objects\n\n*.o\n\r\n#core\n", {"*.o"}},
      {"a '#' later in a line is the pattern's", "a#b\n", {"a#b"}},
      {"spaces kept", " lead\ntrail \n \n", {" lead", "trail ", " "}},
      {"only one CR taken off", "a\r\r\n", {"a\r"}},
      {"a CR alone is no line end", "a\rb\n", {"a\rb"}},
      {"byte-order mark", "\xEF\xBB\xBF*.o\r\n", {"*.o"}},
      {"bytes that are no UTF-8", "\xff*\n", {"\xff*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(verify::patternLines(c.content), c.patterns) << c.label;
}

#ifndef _WIN32

bool haveRsync() { return std::system("rsync --version >/dev/null 2>&1") == 0; }

std::string shellQuoted(std::string_view s) {
  std::string q = "'";
  for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q.append("'");
}

// The paths that rsync would copy from `from`, folders without their trailing '/'.
std::set<std::string> rsyncListed(const std::string& from,
                                  const std::vector<std::string>& patterns) {
  // -8 passes bytes past ASCII as they are; control bytes still come as "\#ooo".
  std::string command = "rsync -r -8 --dry-run --out-format=%n";
  for (const auto& p : patterns) command.append(" --exclude=").append(shellQuoted(p));
  command.append(" ").append(shellQuoted(cat({from, "/"}))).append(" rsync-destination 2>&1");
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  std::set<std::string> listed;
  for (std::size_t at = 0; at < out.size();) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line;
    for (std::size_t i = at; i < end; ++i) {
      if (out.compare(i, 2, "\\#") == 0 && i + 4 < end) {
        line += static_cast<char>(std::stoi(out.substr(i + 2, 3), nullptr, 8));
        i += 4;
      } else {
        line += out[i];
      }
    }
    at = end + 1;
    if (line == "./") continue;
    if (line.ends_with('/')) line.pop_back();
    listed.insert(line);
  }
  return listed;
}

struct Entry {
  std::string path;
  bool folder;
};

// Makes the entries under `root`, each after its parent folder.
void makeTree(const std::string& root, const std::vector<Entry>& entries) {
  namespace fs = std::filesystem;
  fs::create_directory(root);
  for (const auto& e : entries) {
    const auto at = fs::path(root) / e.path;
    if (e.folder) {
      fs::create_directory(at);
    } else {
      std::ofstream(at, std::ios::binary) << "x";
    }
  }
}

// Compares rsync's listing of the tree with ours: an entry is listed where no pattern leaves it
// or a folder above it out.
void compareWithRsync(const std::string& root, const std::vector<Entry>& entries,
                      const std::vector<std::string>& patterns) {
  const auto exclusions = compiled(patterns);
  std::set<std::string> expected;
  for (const auto& e : entries) {
    const auto slash = e.path.rfind('/');
    const bool parentListed =
        slash == std::string::npos || expected.count(e.path.substr(0, slash)) != 0;
    const bool excluded = exclusions.excluded(e.path, e.folder);
    const auto parent = slash == std::string::npos ? std::string() : e.path.substr(0, slash + 1);
    EXPECT_EQ(exclusions.excluded(parent, e.path.substr(parent.size()), e.folder), excluded)
        << shown(patterns) << " on '" << parent << "' + name";
    if (parentListed && !excluded) expected.insert(e.path);
  }
  EXPECT_EQ(rsyncListed(root, patterns), expected) << "patterns " << shown(patterns);
}

class ExclusionsAsRsync : public InTempDir {
 protected:
  void SetUp() override {
    InTempDir::SetUp();
    if (!haveRsync()) GTEST_SKIP() << "rsync is not installed";
  }
};

TEST_F(ExclusionsAsRsync, EveryRowOfTheTable) {
  // A row's entry and the folders above it; rows with the same patterns share a tree, and one
  // run of rsync, where they agree on which entries are folders.
  struct Tree {
    std::vector<std::string> patterns;
    std::map<std::string, bool> folders;  // by path: each after the folders above it
  };
  std::vector<Tree> trees;
  for (const auto& row : rows()) {
    std::map<std::string, bool> entries;
    for (auto slash = row.path.find('/'); slash != std::string::npos;
         slash = row.path.find('/', slash + 1)) {
      entries[row.path.substr(0, slash)] = true;
    }
    entries[row.path] = row.folder;
    auto tree = std::find_if(trees.begin(), trees.end(), [&](const Tree& t) {
      return t.patterns == row.patterns &&
             std::all_of(entries.begin(), entries.end(), [&](const auto& e) {
               const auto there = t.folders.find(e.first);
               return there == t.folders.end() || there->second == e.second;
             });
    });
    if (tree == trees.end()) tree = trees.insert(trees.end(), Tree{row.patterns, {}});
    tree->folders.insert(entries.begin(), entries.end());
  }
  int n = 0;
  for (const auto& tree : trees) {
    std::vector<Entry> entries;
    for (const auto& [path, folder] : tree.folders) entries.push_back({path, folder});
    const auto root = cat({"tree", std::to_string(n++)});
    makeTree(root, entries);
    compareWithRsync(root, entries, tree.patterns);
  }
}

// Patterns put together at random from wildcards, classes, escapes and slashes, over one tree
// whose names those pieces often match: where our matcher and rsync's part, rsync is right.
TEST_F(ExclusionsAsRsync, PatternsMadeAtRandom) {
  const std::vector<std::string> names = {"a", "b", "ab", "ba", "a.b", "*"};
  std::vector<Entry> entries;
  for (const auto& one : names) {
    entries.push_back({one, true});
    for (const auto& two : names) {
      const bool folder = two.size() == 1;
      entries.push_back({cat({one, "/", two}), folder});
      if (!folder) continue;
      for (const auto& three : names) entries.push_back({cat({one, "/", two, "/", three}), false});
    }
  }
  const std::vector<std::string> pieces = {
      "a",    "b",    "a",    ".",     "*",    "*",   "**",         "?",    "/",
      "/",    "[ab]", "[!a]", "[a-b]", "\\*",  "***", "\\a",        "[]a]", "[^b]",
      "/**/", "**/",  "\\/",  "[/]",   "[!/]", "?*",  "[[:alpha:]]"};
  makeTree("tree", entries);
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), length(1, 6), coin(0, 3);
  for (int n = 0; n < 300; ++n) {
    std::string pattern = coin(random) == 0 ? "/" : "";
    for (auto k = length(random); k > 0; --k) pattern += pieces[piece(random)];
    if (coin(random) == 0) pattern += "/";
    std::string why;
    if (verify::Exclusions probe; !probe.add(pattern, why)) continue;  // "/" alone, say
    compareWithRsync("tree", entries, {pattern});
    if (HasFailure()) break;
  }
}

#else

TEST(ExclusionsAsRsync, EveryRowOfTheTable) { GTEST_SKIP() << "rsync is compared on POSIX only"; }

#endif

}  // namespace
