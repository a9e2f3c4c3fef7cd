#include "verify/tree/exclude.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace verify {

namespace {

bool startsWith(std::string_view text, std::string_view bytes) {
  return text.size() >= bytes.size() && std::memcmp(text.data(), bytes.data(), bytes.size()) == 0;
}

bool endsWith(std::string_view text, std::string_view bytes) {
  return text.size() >= bytes.size() &&
         std::memcmp(text.data() + text.size() - bytes.size(), bytes.data(), bytes.size()) == 0;
}

// The ASCII classes of POSIX, as `[[:name:]]` names them; bytes past 127 belong to none, whatever
// the locale, so that a pattern means the same everywhere.
bool inPosixClass(std::string_view name, unsigned char c, bool& known) {
  const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
  const bool digit = c >= '0' && c <= '9', alpha = upper || lower;
  const bool graph = c > ' ' && c < 127;
  const bool space = c == ' ' || (c >= '\t' && c <= '\r');
  known = true;
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < ' ' || c == 127;
  if (name == "digit") return digit;
  if (name == "graph") return graph;
  if (name == "lower") return lower;
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !alpha && !digit;
  if (name == "space") return space;
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

using Bits = std::array<std::uint64_t, 4>;

void setBit(Bits& bits, unsigned char c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }

// Reads the class whose '[' is just before `at`, as rsync does: '!' or '^' first negates, a ']'
// right after that is a member, '\' escapes, "a-z" is a range unless the '-' is first or last,
// "[:name:]" is a POSIX class (and a "[:" without its ":]" just a '['). It never matches '/'.
// Moves `at` past the closing ']'; false where there is none or the POSIX name is unknown.
bool readClass(std::string_view body, std::size_t& at, Bits& bits, std::string& why) {
  const std::size_t n = body.size();
  bits = {};
  bool negated = false;
  if (at < n && (body[at] == '!' || body[at] == '^')) {
    negated = true;
    ++at;
  }
  int previous = -1;  // the last single member, which a '-' after it starts a range from
  for (bool first = true;; first = false) {
    if (at >= n) {
      why = "a '[' without its closing ']'";
      return false;
    }
    auto c = static_cast<unsigned char>(body[at]);
    if (c == ']' && !first) {
      ++at;
      break;
    }
    if (c == '\\') {
      if (++at >= n) continue;  // reported as unclosed above
      c = static_cast<unsigned char>(body[at++]);
      setBit(bits, c);
      previous = c;
    } else if (c == '-' && previous >= 0 && at + 1 < n && body[at + 1] != ']') {
      at += 1;
      auto high = static_cast<unsigned char>(body[at++]);
      if (high == '\\') {
        if (at >= n) continue;
        high = static_cast<unsigned char>(body[at++]);
      }
      for (int b = previous; b <= high; ++b) setBit(bits, static_cast<unsigned char>(b));
      previous = -1;
    } else if (c == '[' && at + 1 < n && body[at + 1] == ':') {
      const auto close = body.find(']', at + 2);
      if (close == std::string_view::npos) {
        why = "a '[' without its closing ']'";
        return false;
      }
      if (close < at + 3 || body[close - 1] != ':') {  // no ":]": a plain '['
        setBit(bits, '[');
        previous = '[';
        ++at;
        continue;
      }
      const auto name = body.substr(at + 2, close - 1 - (at + 2));
      bool known = false;
      for (int b = 0; b < 256; ++b) {
        if (inPosixClass(name, static_cast<unsigned char>(b), known)) {
          setBit(bits, static_cast<unsigned char>(b));
        }
        if (!known) break;
      }
      if (!known) {
        why = "no character class [:" + std::string(name) + ":]";
        return false;
      }
      previous = -1;
      at = close + 1;
    } else {
      setBit(bits, c);
      previous = c;
      ++at;
    }
  }
  if (negated) {
    for (auto& word : bits) word = ~word;
  }
  bits['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));
  return true;
}

// A hash of every byte of a name, eight at a time: names are short, and a general-purpose hash
// costs more than the rest of a look-up.
std::uint64_t hashName(std::string_view name) {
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

// Where the last name of `path` starts: after its last '/', found eight bytes at a time (this
// costs a walk that asks with whole paths more than all the patterns of a usual set).
std::size_t lastNameAt(std::string_view path) {
  std::size_t end = path.size();
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fu, slashes = 0x2f2f2f2f2f2f2f2fu;
    for (; end >= 8; end -= 8) {
      std::uint64_t word;
      std::memcpy(&word, path.data() + end - 8, 8);
      const std::uint64_t x = word ^ slashes;                         // a zero byte for each '/'
      const std::uint64_t zeros = ~(((x & low7) + low7) | x | low7);  // its top bit set, exactly
      if (zeros != 0)
        return end - 8 + static_cast<std::size_t>(63 - std::countl_zero(zeros)) / 8 + 1;
    }
  }
  while (end > 0 && path[end - 1] != '/') --end;
  return end;
}

// Whether `attempt` holds for `text` from the start of any of its names: from its start and
// after each '/' (but the last byte).
template <typename Try>
bool fromAnyName(std::string_view text, Try attempt) {
  for (std::size_t from = 0;;) {
    if (attempt(text.substr(from))) return true;
    const auto slash = text.find('/', from);
    if (slash == std::string_view::npos || slash + 1 == text.size()) return false;
    from = slash + 1;
  }
}

}  // namespace

// The patterns, compiled: each in the form that its shape allows to be matched fastest.
struct Exclusions::Impl {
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
  bool add(std::string_view pattern, std::string& why);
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

bool Exclusions::Impl::Glob::match(std::string_view text) const {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (opening == steps.size()) {  // no star
    if (n != steps.size()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!accepts(steps[i], t[i])) return false;
    }
    return true;
  }
  // The ends first, which tell most texts apart at little cost: what comes before the first
  // star and after the last has one place in the text.
  if (n < least) return false;
  const std::size_t fromEnd = steps.size() - closing;
  for (std::size_t i = 0; i < fromEnd; ++i) {
    if (!accepts(steps[closing + i], t[n - fromEnd + i])) return false;
  }
  for (std::size_t i = 0; i < opening; ++i) {
    if (!accepts(steps[i], t[i])) return false;
  }
  if (middle == Middle::stars) return true;
  if (middle == Middle::star) {
    return std::memchr(t + opening, '/', n - fromEnd - opening) == nullptr;
  }
  // Between them, from the first star to the last: one star to go back to, and the last "**"
  // before it. A '*' that cannot take one more byte (a '/', or the end) gives way to the "**",
  // which takes one more and starts over after itself; an earlier '*' never needs to take more,
  // as whatever it took the last one (or the "**") could take instead.
  const Step* p = steps.data() + opening;
  const Step* const pe = steps.data() + closing;
  t += opening;
  const auto* const te = reinterpret_cast<const unsigned char*>(text.data()) + n - fromEnd;
  const Step *starAt = nullptr, *starsAt = nullptr;
  const unsigned char *starFrom = nullptr, *starsFrom = nullptr;
  for (;;) {
    if (p != pe) {
      if (p->kind == Step::stars) {
        starsAt = ++p;
        starsFrom = t;
        starAt = nullptr;
        continue;
      }
      if (p->kind == Step::star) {
        starAt = ++p;
        starFrom = t;
        continue;
      }
      if (t != te && accepts(*p, *t)) {
        ++p;
        ++t;
        continue;
      }
    } else if (t == te) {
      return true;
    }
    if (starAt != nullptr && starFrom != te && *starFrom != '/') {
      p = starAt;
      t = ++starFrom;
    } else if (starsAt != nullptr && starsFrom != te) {
      p = starsAt;
      t = ++starsFrom;
      starAt = nullptr;
    } else {
      return false;
    }
  }
}

void Exclusions::Impl::Glob::finish() {
  head.clear();
  tail.clear();
  std::size_t h = 0;
  while (h < steps.size() && steps[h].kind == Step::byte) head.push_back(char(steps[h++].value));
  std::size_t t = steps.size();
  while (t > h && steps[t - 1].kind == Step::byte) --t;
  for (std::size_t i = t; i < steps.size(); ++i) tail.push_back(char(steps[i].value));
  const auto isStar = [](const Step& x) { return x.kind == Step::star || x.kind == Step::stars; };
  least = static_cast<std::size_t>(
      std::count_if(steps.begin(), steps.end(), [&](const Step& x) { return !isStar(x); }));
  opening =
      static_cast<std::size_t>(std::find_if(steps.begin(), steps.end(), isStar) - steps.begin());
  closing = steps.size();
  while (closing > opening && !isStar(steps[closing - 1])) --closing;
  middle = Middle::steps;
  if (closing == opening + 1) {
    middle = steps[opening].kind == Step::star ? Middle::star : Middle::stars;
  }
}

Exclusions::Impl::Bytes Exclusions::Impl::Glob::bytesOf(const Step& step) const {
  Bytes bits{};
  switch (step.kind) {
    case Step::byte:
      setBit(bits, step.value);
      break;
    case Step::set:
      bits = classes[step.index];
      break;
    default:  // names never hold a '/'
      bits = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
      break;
  }
  return bits;
}

void Exclusions::Impl::ByByte::add(Literal literal, bool last) {
  const auto key = [last](const Literal& l) {
    return static_cast<unsigned char>(last ? l.bytes.back() : l.bytes.front());
  };
  const auto at =
      std::upper_bound(list.begin(), list.end(), literal,
                       [&](const Literal& a, const Literal& b) { return key(a) < key(b); });
  list.insert(at, std::move(literal));
  std::uint32_t i = 0;
  for (unsigned c = 0; c <= 256; ++c) {
    while (i < list.size() && key(list[i]) < c) ++i;
    index[c] = i;
  }
}

void Exclusions::Impl::addLiteralName(std::string bytes, bool folderOnly) {
  const auto find = [&](std::string_view name) -> std::uint32_t& {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hashName(name) & mask;; i = (i + 1) & mask) {
      auto& slot = slots_[i];
      if (slot == 0 || names_[slot - 1].bytes == name) return slot;
    }
  };
  if (!slots_.empty()) {
    if (const auto slot = find(bytes); slot != 0) {
      names_[slot - 1].folderOnly &= folderOnly;
      return;
    }
  }
  nameLengths_ |= std::uint64_t{1} << std::min<std::size_t>(bytes.size(), 63);
  setBit(nameFirsts_, static_cast<unsigned char>(bytes.front()));
  setBit(nameLasts_, static_cast<unsigned char>(bytes.back()));
  names_.push_back({std::move(bytes), folderOnly});
  if (slots_.size() < 2 * names_.size()) {  // at most half full, so that misses end soon
    slots_.assign(std::bit_ceil(4 * names_.size()), 0);  // a power of two, for `mask`
    for (std::uint32_t i = 0; i < names_.size(); ++i) find(names_[i].bytes) = i + 1;
  } else {
    find(names_.back().bytes) = static_cast<std::uint32_t>(names_.size());
  }
}

// Adds a rule, and where it stands in the filter: by the first and last bytes and the length
// that a name must have for the rule to match (any, where that is not known).
void Exclusions::Impl::addRule(Rule rule) {
  const std::size_t r = rules_.size(), word = r / 64;
  const std::uint64_t bit = std::uint64_t{1} << (r % 64);
  if (r % 64 == 0) {
    firsts_.resize(firsts_.size() + 256);
    lasts_.resize(lasts_.size() + 256);
    lengths_.resize(lengths_.size() + 64);
    files_.push_back(0);
    foldersAlways_.push_back(0);
  }
  Bytes first{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
  Bytes last = first;
  std::size_t least = 0, most = 63;
  const bool onName = rule.place == Place::name || rule.place == Place::contains;
  if (onName || rule.split == Split::name || rule.split == Split::top) {
    const auto& name = onName ? rule.glob : rule.last;
    const auto& steps = name.steps;
    least = name.least;
    most = least == steps.size() ? least : 63;  // no star: exactly so long
    if (steps.empty()) {                        // only an empty name, which there never is
      first = last = Bytes{};
    } else {
      first = name.bytesOf(steps.front());
      last = name.bytesOf(steps.back());
    }
  }
  for (unsigned c = 0; c < 256; ++c) {
    if ((first[c >> 6] >> (c & 63)) & 1) firsts_[word * 256 + c] |= bit;
    if ((last[c >> 6] >> (c & 63)) & 1) lasts_[word * 256 + c] |= bit;
  }
  for (std::size_t n = std::min<std::size_t>(least, 63); n <= std::min<std::size_t>(most, 63);
       ++n) {
    lengths_[word * 64 + n] |= bit;
  }
  if (!rule.folderOnly) files_[word] |= bit;
  if (rule.folderSlash) foldersAlways_[word] |= bit;
  if (onName || rule.split == Split::name || rule.split == Split::top) {
    needs(rule, onName ? rule.glob : rule.last);
  }
  rules_.push_back(std::move(rule));
}

// A pattern matched against the name alone, by the cheapest means that its shape allows.
void Exclusions::Impl::addName(Glob glob, bool folderOnly) {
  const auto& steps = glob.steps;
  const std::size_t literals = glob.head.size() + glob.tail.size();
  if (glob.head.size() == steps.size()) {
    if (!steps.empty()) addLiteralName(glob.head, folderOnly);  // else it matches no name
  } else if (steps.size() == 1 && steps[0].kind == Step::star) {
    (folderOnly ? allFolders_ : all_) = true;
  } else if (literals + 1 == steps.size() && steps[0].kind == Step::star) {
    suffixes_.add({glob.tail, folderOnly}, true);
  } else if (literals + 1 == steps.size() && steps.back().kind == Step::star) {
    prefixes_.add({glob.head, folderOnly}, false);
  } else {
    Rule rule;
    rule.folderOnly = folderOnly;
    if (steps.front().kind == Step::star && steps.back().kind == Step::star &&
        std::all_of(steps.begin() + 1, steps.end() - 1,
                    [](const Step& s) { return s.kind == Step::byte; })) {
      rule.place = Place::contains;
      for (auto s = steps.begin() + 1; s != steps.end() - 1; ++s) {
        rule.literal.push_back(static_cast<char>(s->value));
      }
    }
    rule.glob = std::move(glob);
    addRule(std::move(rule));
  }
}

// Picks, of the steps of `name` between its first star and its last (those at a fixed place
// are checked first anyway), the one that the fewest bytes match: the name must hold one.
void Exclusions::Impl::needs(Rule& rule, const Glob& name) {
  int fewest = 200;  // a step that matches more bytes than that says little
  for (auto s = name.opening; s < name.closing; ++s) {
    const auto& step = name.steps[s];
    if (step.kind != Step::byte && step.kind != Step::set) continue;
    const auto bytes = name.bytesOf(step);
    int count = 0;
    for (const auto word : bytes) count += std::popcount(word);
    if (count < fewest) {
      fewest = count;
      rule.needs = bytes;
      rule.needy = true;
    }
  }
}

// Splits a rule that looks at the path into a part that the name decides and one that the
// parent folder's path does, where its steps allow, so that no path is put together.
void Exclusions::Impl::split(Rule& rule) {
  const auto& steps = rule.glob.steps;
  const auto part = [&](std::size_t from, std::size_t to) {
    Glob g;
    g.steps.assign(steps.begin() + static_cast<std::ptrdiff_t>(from),
                   steps.begin() + static_cast<std::ptrdiff_t>(to));
    g.classes = rule.glob.classes;
    g.finish();
    return g;
  };
  const auto isStars = [](const Step& x) { return x.kind == Step::stars; };
  const auto isSlash = [](const Step& x) { return x.kind == Step::byte && x.value == '/'; };
  // The last '/' of the pattern, with no "**" after it, matches the last '/' of the path: the
  // steps before it match the parent's path (in the rule's way), those after it the name.
  for (auto s = steps.size(); s-- > 0;) {
    if (isStars(steps[s])) break;
    if (isSlash(steps[s])) {
      rule.split = Split::name;
      rule.front = part(0, s);
      rule.last = part(s + 1, steps.size());
      rule.lastAll = rule.last.steps.size() == 1 && rule.last.steps[0].kind == Step::star;
      return;
    }
  }
  // No '/' that a byte of the path can match, and no "**": only a name of the folder checked.
  if (rule.place == Place::whole && std::none_of(steps.begin(), steps.end(), isStars) &&
      std::none_of(steps.begin(), steps.end(), isSlash)) {
    rule.split = Split::top;
    rule.last = part(0, steps.size());
    return;
  }
  // Up to a '/', then "**": it matches where what comes before matches a part of the path up
  // to a '/', which is in the parent's path.
  if (steps.size() >= 2 && isStars(steps.back()) && isSlash(steps[steps.size() - 2]) &&
      rule.place != Place::lastNames) {
    rule.split = Split::parent;
  }
}

bool Exclusions::Impl::add(std::string_view pattern, std::string& why) {
  if (pattern.empty()) {
    why = "an empty pattern";
    return false;
  }
  if (pattern.find('\0') != std::string_view::npos) {
    why = "a NUL byte, which no name holds";
    return false;
  }
  // As rsync reads a pattern: a trailing '/' taken off (unless it is all there is), and the
  // kind of match chosen from the bytes themselves, escaped or not.
  bool folderOnly = false;
  auto p = pattern;
  if (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
    folderOnly = true;
  }
  const bool wild = p.find_first_of("*?[") != std::string_view::npos;
  const bool anchored = p.front() == '/';
  const auto slashes = static_cast<std::uint32_t>(std::count(p.begin(), p.end(), '/'));
  const bool stars = wild && p.find("**") != std::string_view::npos;
  const bool leadingStars = stars && p.starts_with("**");
  const auto body = anchored ? p.substr(1) : p;
  if (body.empty()) {
    why = "nothing but '/'";
    return false;
  }
  // A pattern that ends in an odd run of backslashes ends in one that escapes nothing.
  const auto beforeBackslashes = body.find_last_not_of('\\');
  const auto backslashes =
      body.size() - (beforeBackslashes == std::string_view::npos ? 0 : beforeBackslashes + 1);
  if (backslashes % 2 != 0) {
    why = "a '\\' at its end with nothing to escape";
    return false;
  }

  const auto compile = [&](std::string_view text, Glob& glob) {
    for (std::size_t at = 0; at < text.size();) {
      Step step{Step::byte};
      auto c = static_cast<unsigned char>(text[at++]);
      if (!wild) {
        step.value = c;
      } else if (c == '\\') {
        step.value = static_cast<unsigned char>(text[at++]);  // never past the end, as above
      } else if (c == '*') {
        step.kind = Step::star;
        for (; at < text.size() && text[at] == '*'; ++at) step.kind = Step::stars;
      } else if (c == '?') {
        step.kind = Step::any;
      } else if (c == '[') {
        Bytes bits;
        if (!readClass(text, at, bits, why)) return false;
        if (glob.classes.size() == 0xffff) {
          why = "more classes than a pattern can hold";
          return false;
        }
        step.kind = Step::set;
        step.index = static_cast<std::uint16_t>(glob.classes.size());
        glob.classes.push_back(bits);
      } else {
        step.value = c;
      }
      glob.steps.push_back(step);
    }
    glob.finish();
    return true;
  };

  Glob glob;
  const auto rest = p.substr(std::min(p.find_first_not_of('*'), p.size()));
  if (!anchored && slashes == 0 && !stars) {
    if (!compile(body, glob)) return false;
    addName(std::move(glob), folderOnly);
  } else if (leadingStars && rest.find("**") == std::string_view::npos &&
             std::count(rest.begin(), rest.end(), '/') <= (rest.starts_with('/') ? 1 : 0)) {
    // "**/x" can only match a whole last name x (after a '/', the one put before every path
    // among them), and "**x" only the end of a last name.
    std::string name(rest.starts_with('/') ? "" : "*");  // appended: g++ 12 warns on "*" + s
    name.append(rest.substr(rest.starts_with('/') ? 1 : 0));
    if (!compile(name, glob)) return false;
    addName(std::move(glob), folderOnly);
  } else {
    if (!compile(leadingStars ? p : body, glob)) return false;
    // "**/" at the start takes the '/' put before the path and any names after it: the rest is
    // matched from the start of any name, as where a "**" is inside.
    auto& steps = glob.steps;
    const bool fromAnyName =
        leadingStars && steps.size() >= 2 && steps[1].kind == Step::byte && steps[1].value == '/';
    if (fromAnyName) {
      steps.erase(steps.begin(), steps.begin() + 2);
      glob.finish();
    }
    Rule rule;
    rule.folderOnly = folderOnly;
    rule.folderSlash = stars && p.ends_with("***");
    // Any other "**" at the start is followed by a step that no '/' matches, so the '/' that
    // rsync puts before the path makes no difference: the path is matched whole.
    if (anchored || (leadingStars && !fromAnyName)) {
      rule.place = Place::whole;
    } else if (fromAnyName || stars) {
      rule.place = Place::anyName;
    } else {
      rule.place = Place::lastNames;
      rule.names = slashes + 1;
    }
    rule.glob = std::move(glob);
    split(rule);
    addRule(std::move(rule));
  }
  ++count_;
  return true;
}

bool Exclusions::Impl::literalName(std::string_view name, bool folder) const {
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  if (!((nameLengths_ >> std::min<std::size_t>(name.size(), 63)) & 1) ||
      !((nameFirsts_[first >> 6] >> (first & 63)) & 1) ||
      !((nameLasts_[last >> 6] >> (last & 63)) & 1)) {
    return false;
  }
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashName(name) & mask;; i = (i + 1) & mask) {
    const auto slot = slots_[i];
    if (slot == 0) return false;
    const auto& literal = names_[slot - 1];
    if (literal.bytes == name) return !literal.folderOnly || folder;
  }
}

// The entry asked about, and what the rules learn of it as they need it: the bytes its name
// holds; its path, joined from its parent's and its name (unless the caller had it whole); and,
// for a folder under a pattern that ends with "***", the path with a '/' after it, as rsync
// has it.
class Exclusions::Impl::Entry {
 public:
  Entry(std::string_view parent, std::string_view name, std::string_view path, bool folder)
      : folder_(folder), parent_(parent), name_(name), path_(path) {}

  bool folder() const { return folder_; }
  std::string_view parent() const { return parent_; }
  std::string_view name() const { return name_; }
  bool holdsOneOf(const Bytes& bytes) {
    if (!held_) {
      for (const auto c : name_) setBit(bytes_, static_cast<unsigned char>(c));
      held_ = true;
    }
    return ((bytes_[0] & bytes[0]) | (bytes_[1] & bytes[1]) | (bytes_[2] & bytes[2]) |
            (bytes_[3] & bytes[3])) != 0;
  }
  std::string_view path() {
    if (path_.data() == nullptr) build();
    return path_;
  }
  std::string_view pathAndSlash() {
    if (buffer_ == nullptr) build();
    return {buffer_, path_.size() + 1};
  }

 private:
  void build() {
    const bool whole = path_.data() != nullptr;
    const std::size_t size = (whole ? path_.size() : parent_.size() + name_.size()) + 1;
    buffer_ = local_;
    if (size > sizeof local_) {
      heap_.resize(size);
      buffer_ = heap_.data();
    }
    if (whole) {
      std::memcpy(buffer_, path_.data(), path_.size());
    } else {
      std::memcpy(buffer_, parent_.data(), parent_.size());
      std::memcpy(buffer_ + parent_.size(), name_.data(), name_.size());
    }
    buffer_[size - 1] = '/';
    path_ = {buffer_, size - 1};
  }

  bool folder_;
  std::string_view parent_, name_, path_;
  Bytes bytes_{};
  bool held_ = false;
  char* buffer_ = nullptr;
  char local_[512];
  std::string heap_;
};

bool Exclusions::Impl::matches(const Rule& rule, Entry& entry) const {
  const auto name = entry.name();
  const bool folder = entry.folder();
  if (rule.needy && !(rule.folderSlash && folder) && !entry.holdsOneOf(rule.needs)) return false;
  switch (rule.place) {
    case Place::name:
      return rule.glob.match(name);
    case Place::contains:
      return name.find(rule.literal) != std::string_view::npos;
    default:
      break;
  }
  const auto parent = entry.parent();
  if (rule.split != Split::none && !(rule.folderSlash && folder)) {
    if (rule.split == Split::top) return parent.empty() && rule.last.match(name);
    if (parent.empty()) return false;  // the pattern needs a '/' in the path
    if (rule.split == Split::parent) {
      if (rule.place == Place::anyName) {
        return fromAnyName(parent, [&](std::string_view t) { return rule.glob.match(t); });
      }
      return rule.glob.match(parent);
    }
    if (!rule.lastAll && !rule.last.match(name)) return false;  // most names fail here
    const auto folders = parent.substr(0, parent.size() - 1);
    if (!endsWith(folders, rule.front.tail)) return false;
    switch (rule.place) {
      case Place::lastNames: {
        // As many names from the end as the pattern has before its last '/'.
        auto names = rule.names - 1;
        std::size_t from = folders.size();
        while (from > 0 && !(folders[from - 1] == '/' && --names == 0)) --from;
        return (from > 0 || names == 1) && rule.front.match(folders.substr(from));
      }
      case Place::anyName:
        return fromAnyName(folders, [&](std::string_view t) { return rule.front.match(t); });
      default:
        return rule.front.match(folders);
    }
  }
  // The rest see the path whole, and a folder's with the '/' after it that rsync adds for a
  // pattern that ends with "***".
  const auto path = entry.path();
  const auto text = rule.folderSlash && folder ? entry.pathAndSlash() : path;
  switch (rule.place) {
    case Place::whole:
      return rule.glob.match(text);
    case Place::lastNames: {
      // As many names from the end as the pattern has: with fewer, it cannot match.
      auto names = rule.names;
      std::size_t from = path.size();
      while (from > 0 && !(path[from - 1] == '/' && --names == 0)) --from;
      return (from > 0 || names == 1) && rule.glob.match(path.substr(from));
    }
    case Place::anyName:
      return fromAnyName(text, [&](std::string_view t) { return rule.glob.match(t); });
    default:
      return false;
  }
}

bool Exclusions::Impl::check(std::string_view parent, std::string_view name, std::string_view path,
                             bool folder) const {
  if (name.empty()) return false;
  if (all_ || (folder && allFolders_)) return true;
  if (!names_.empty() && literalName(name, folder)) return true;
  const auto first = static_cast<unsigned char>(name.front());
  const auto last = static_cast<unsigned char>(name.back());
  if (!suffixes_.list.empty()) {
    for (auto i = suffixes_.index[last]; i < suffixes_.index[last + 1]; ++i) {
      const auto& s = suffixes_.list[i];
      if ((folder || !s.folderOnly) && endsWith(name, s.bytes)) return true;
    }
  }
  if (!prefixes_.list.empty()) {
    for (auto i = prefixes_.index[first]; i < prefixes_.index[first + 1]; ++i) {
      const auto& s = prefixes_.list[i];
      if ((folder || !s.folderOnly) && startsWith(name, s.bytes)) return true;
    }
  }
  if (rules_.empty()) return false;
  Entry entry(parent, name, path, folder);
  const auto length = std::min<std::size_t>(name.size(), 63);
  for (std::size_t word = 0; word < files_.size(); ++word) {
    auto maybe =
        firsts_[word * 256 + first] & lasts_[word * 256 + last] & lengths_[word * 64 + length];
    maybe = folder ? maybe | foldersAlways_[word] : maybe & files_[word];
    for (; maybe != 0; maybe &= maybe - 1) {
      if (matches(rules_[word * 64 + std::countr_zero(maybe)], entry)) return true;
    }
  }
  return false;
}

Exclusions::Exclusions() : impl_(std::make_unique<Impl>()) {}
Exclusions::~Exclusions() = default;
Exclusions::Exclusions(Exclusions&&) noexcept = default;
Exclusions& Exclusions::operator=(Exclusions&&) noexcept = default;

bool Exclusions::add(std::string_view pattern, std::string& why) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return impl_->add(pattern, why);
}

bool Exclusions::empty() const { return !impl_ || impl_->count_ == 0; }

bool Exclusions::excluded(std::string_view parent, std::string_view name, bool folder) const {
  return impl_ && impl_->check(parent, name, parent.empty() ? name : std::string_view(), folder);
}

bool Exclusions::excluded(std::string_view path, bool folder) const {
  if (!impl_) return false;
  const auto from = lastNameAt(path);
  return impl_->check(path.substr(0, from), path.substr(from), path, folder);
}

std::vector<std::string> patternLines(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  std::vector<std::string> lines;
  while (!content.empty()) {
    const auto end = content.find('\n');
    auto line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && line.front() != '#') lines.emplace_back(line);
  }
  return lines;
}

}  // namespace verify
