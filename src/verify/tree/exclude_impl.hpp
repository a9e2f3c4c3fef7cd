// The exclusion patterns as Exclusions holds them, shared by the files that compile them
// (exclude_compile.cpp), file them where a name finds them fast (exclude_index.cpp) and match
// names against them (exclude_match.cpp). Private to those and to exclude.cpp, whose Impl is
// this; it stands outside the public class so that this header need not include exclude.hpp,
// which would make the two rooms include each other.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace verify::exclusion {

using Bytes = std::array<std::uint64_t, 4>;  // a set of bytes, one bit each

inline void setBit(Bytes& bits, unsigned char c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }

// A hash of every byte of a name, eight at a time: names are short, and a general-purpose hash
// costs more than the rest of a look-up.
inline std::uint64_t hashName(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  std::uint64_t h = (n + 1) * 0x9e3779b97f4a7c15u, word = 0;
  const auto mix = [&h](std::uint64_t w) {
    h = (h ^ w) * 0xff51afd7ed558ccdu;
    h ^= h >> 31;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::memcpy(&word, p + i, 8);
    mix(word);
  }
  if (i < n) {
    word = 0;
    std::memcpy(&word, p + i, n - i);
    mix(word);
  }
  return h ^ (h >> 29);
}

// The patterns, compiled: each in the form that its shape allows to be matched fastest.
struct Patterns {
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

  // Compiling (exclude_compile.cpp).
  bool add(std::string_view pattern, std::string& why);
  static void split(Rule& rule);

  // Filing, where a name finds what it could match (exclude_index.cpp).
  void addName(Glob glob, bool folderOnly);
  void addLiteralName(std::string bytes, bool folderOnly);
  void addRule(Rule rule);
  static void needs(Rule& rule, const Glob& name);

  // Matching (exclude_match.cpp). `path` is the whole path where the caller has it, else null.
  bool check(std::string_view parent, std::string_view name, std::string_view path,
             bool folder) const;
  bool literalName(std::string_view name, bool folder) const;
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

}  // namespace verify::exclusion
