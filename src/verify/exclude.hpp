// Names left out of a check, by patterns read as rsync reads its --exclude patterns (and tar
// its own): `*`, `?`, `[...]` and `**`, matched byte by byte against the name alone, or
// against the path from the folder checked where the pattern holds a '/'.
//
//   name        a name without '/' matches the last name of a path, at any depth
//   a/b         with a '/' inside: the last names of the path, from a name's start
//   /a/b        a leading '/' ties it to the folder checked: the whole path
//   name/       a trailing '/' matches folders only
//   *  ?        any run of bytes but '/', any one byte but '/'
//   **          any run of bytes, '/' too; a pattern that holds it is matched against the
//               path from any name's start (from the folder checked where it starts with
//               "**"), so "a/**" matches everything below any folder a, and "dir/***"
//               matches dir itself as well
//   [a-z] [!x]  one byte (never '/') of a class: ranges, '!' or '^' to negate, ']' as the
//               first member, '\' escaping the next byte, [:alpha:] and the other ASCII
//               classes of POSIX
//   \*          a backslash escapes the byte after it, but only in a pattern with one of
//               `*?[` in it; in one without, every byte is itself, as with rsync
//
// Refused, as matching nothing that a user could have meant: an empty pattern, "/" (or "//"),
// a class without its closing ']', a POSIX class name that does not exist, a backslash that
// ends the pattern with nothing to escape, and a NUL byte (no name can hold one). Everything
// else is taken as rsync takes it, even where it can never match (such as "a//b").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace verify {

class Exclusions {
 public:
  // Adds a pattern; false, with why it is refused in `why`, when it is malformed.
  bool add(std::string_view pattern, std::string& why);

  bool empty() const { return count_ == 0; }

  // Whether the entry at `path` (relative to the folder checked, '/' between names, no "./"
  // before it and no '/' after it) is left out; `folder` tells whether it is a folder. The
  // contents of a folder left out are not looked at here: the walk does not enter it.
  bool excluded(std::string_view path, bool folder) const;

  // The same for the entry `name` of the folder at `parent` (as a walk holds it: empty for the
  // folder checked, else its path with a '/' after it), without joining the two where only the
  // name is looked at.
  bool excluded(std::string_view parent, std::string_view name, bool folder) const;

 private:
  using Bytes = std::array<std::uint64_t, 4>;  // a set of bytes, one bit each

  // A pattern compiled: literal bytes, '?', classes and stars, matched against a whole text.
  struct Step {
    enum Kind : std::uint8_t { byte, any, set, star, stars } kind;
    unsigned char value = 0;  // the byte
    std::uint16_t index = 0;  // the class, in `classes`
  };
  struct Glob {
    std::vector<Step> steps;
    std::vector<Bytes> classes;
    std::string head, tail;  // the literal bytes that open and close it (tail after head)
    std::size_t least = 0;   // the fewest bytes it matches
    // The steps before the first star and after the last, each matching one byte at a fixed
    // place from the start or the end: [0, opening) and [closing, size).
    std::size_t opening = 0, closing = 0;
    // Between them, a single '*' (any bytes but '/') or "**" (any bytes) is common and quick.
    enum class Middle : std::uint8_t { steps, star, stars } middle = Middle::steps;
    void finish();  // sets the members above from the steps
    bool match(std::string_view text) const;
    bool accepts(const Step& step, unsigned char c) const {
      switch (step.kind) {
        case Step::byte:
          return c == step.value;
        case Step::any:
          return c != '/';
        case Step::set:
          return (classes[step.index][c >> 6] >> (c & 63)) & 1;
        default:
          return false;
      }
    }
    Bytes bytesOf(const Step& step) const;
  };

  // What a rule matches: the name, or the path (relative to the folder checked) in some way.
  enum class Place : std::uint8_t {
    name,       // the glob, against the name
    contains,   // "*literal*": the name holds `literal`
    whole,      // the whole path (a leading '/')
    lastNames,  // the path's last `names` names (a '/' inside, no "**")
    anyName,    // the path from the start of any of its names ("**" inside)
  };
  // How a rule that looks at the path is matched without putting the path together.
  enum class Split : std::uint8_t {
    none,    // it is not: the path is joined
    name,    // `last` matches the name, and `front` the path before the name's '/'
    top,     // `last` matches the name of an entry of the folder checked
    parent,  // `glob` matches the parent's path (up to a '/', then "**")
  };
  struct Rule {
    Glob glob;
    std::string literal;  // what `contains` looks for
    Place place = Place::name;
    Split split = Split::none;
    Glob front, last;
    bool lastAll = false;  // `last` is "*", which every name matches
    // A set of bytes of which the name must hold one, where the rule's steps on the name tell
    // one that is not checked at a fixed place (which the glob does first anyway).
    Bytes needs{};
    bool needy = false;
    std::uint32_t names = 0;
    bool folderOnly = false;
    bool folderSlash = false;  // a trailing "***": a folder's path gets a '/' after it
  };
  struct Literal {
    std::string bytes;
    bool folderOnly;
  };
  // Literals by a byte of theirs (the last of a suffix, the first of a prefix): those with
  // byte c are list[index[c]] to list[index[c + 1]].
  struct ByByte {
    std::vector<Literal> list;
    std::array<std::uint32_t, 257> index{};
    void add(Literal literal, bool last);
  };
  class Entry;

  void addName(Glob glob, bool folderOnly);
  void addLiteralName(std::string bytes, bool folderOnly);
  void addRule(Rule rule);
  static void split(Rule& rule);
  static void needs(Rule& rule, const Glob& name);
  bool literalName(std::string_view name, bool folder) const;
  // `path` is the whole path where the caller has it, else null.
  bool check(std::string_view parent, std::string_view name, std::string_view path,
             bool folder) const;
  bool matches(const Rule& rule, Entry& entry) const;

  std::size_t count_ = 0;

  // Literal names, in an open-addressed table of indexes into `names_` (plus one; 0 is a free
  // slot). The bytes they start and end with and their lengths (63: 63 or more) turn most
  // other names away before any hashing.
  std::vector<std::uint32_t> slots_;
  std::vector<Literal> names_;
  Bytes nameFirsts_{}, nameLasts_{};
  std::uint64_t nameLengths_ = 0;

  bool all_ = false, allFolders_ = false;  // "*", "*/"
  ByByte suffixes_, prefixes_;             // "*literal", "literal*"

  // Every other pattern, with the rules that a name could match by its first byte, its last
  // byte and its length, 64 rules a word: bit r % 64 of word r / 64 stands for rules_[r]. A name
  // is matched only against the rules that all three leave in.
  std::vector<Rule> rules_;
  std::vector<std::uint64_t> firsts_, lasts_;  // [word * 256 + byte]
  std::vector<std::uint64_t> lengths_;         // [word * 64 + min(length, 63)]
  std::vector<std::uint64_t> files_;           // rules that match files too, not folders only
  std::vector<std::uint64_t> foldersAlways_;   // rules whose name a folder's '/' hides
};

// A pattern file's patterns: one a line, LF or CRLF, lines that start with '#' and empty lines
// skipped, a UTF-8 byte-order mark at its start dropped. Spaces are kept: names may hold them.
std::vector<std::string> patternLines(std::string_view content);

}  // namespace verify
