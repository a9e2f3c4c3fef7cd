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
  using ClassBits = std::array<std::uint64_t, 4>;  // a class's bytes, one bit each

  // A pattern compiled: literal bytes, '?', classes and stars, matched against a whole text.
  struct Step {
    enum Kind : std::uint8_t { byte, any, set, star, stars } kind;
    unsigned char value = 0;  // the byte
    std::uint16_t index = 0;  // the class, in `classes`
  };
  struct Glob {
    std::vector<Step> steps;
    std::vector<ClassBits> classes;
    std::string head, tail;  // the literal bytes that open and close it (tail after head)
    std::size_t least = 0;   // the fewest bytes it matches
    bool match(std::string_view text) const;
  };

  // Where a pattern that looks further than the name is matched.
  enum class Place : std::uint8_t {
    whole,      // the whole path (a leading '/')
    lastNames,  // the path's last `names` names (a '/' inside, no "**")
    anyName,    // the path from the start of any of its names ("**" inside)
    slashed,    // the whole path after a '/' (a leading "**", which so matches the first name)
  };
  struct PathRule {
    Glob glob;            // no steps: `literal`, compared as is
    std::string literal;  // with whole or lastNames
    Place place = Place::whole;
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
  struct NameGlob {
    Glob glob;
    bool folderOnly;
  };

  void addName(Glob glob, bool folderOnly);
  void addLiteralName(std::string bytes, bool folderOnly);
  bool nameExcluded(std::string_view name, bool folder) const;
  bool pathExcluded(std::string_view decorated, bool folder) const;

  std::size_t count_ = 0;

  // Literal names, in an open-addressed table of indexes into `names_` (plus one; 0 is a free
  // slot); bit n of `lengths_` is set where some name has n bytes (bit 63: 63 or more), which
  // turns most names away before any hashing.
  std::vector<std::uint32_t> slots_;
  std::vector<Literal> names_;
  std::uint64_t lengths_ = 0;

  bool all_ = false, allFolders_ = false;  // "*", "*/"
  ByByte suffixes_, prefixes_;             // "*literal", "literal*"
  std::vector<NameGlob> nameGlobs_;
  std::vector<PathRule> pathRules_;
};

// A pattern file's patterns: one a line, LF or CRLF, lines that start with '#' and empty lines
// skipped, a UTF-8 byte-order mark at its start dropped. Spaces are kept: names may hold them.
std::vector<std::string> patternLines(std::string_view content);

}  // namespace verify
