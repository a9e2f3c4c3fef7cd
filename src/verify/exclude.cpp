#include "verify/exclude.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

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

}  // namespace

bool Exclusions::Glob::match(std::string_view text) const {
  if (text.size() < least || !startsWith(text, head) || !endsWith(text, tail)) return false;
  // Between the literal ends: one star to go back to, and the last "**" before it. A '*' that
  // cannot take one more byte (a '/', or the end) gives way to the "**", which takes one more
  // and starts over after itself; an earlier '*' never needs to take more, as whatever it took
  // the last one (or the "**") could take instead.
  const Step* p = steps.data() + head.size();
  const Step* const pe = steps.data() + steps.size() - tail.size();
  const auto* t = reinterpret_cast<const unsigned char*>(text.data()) + head.size();
  const auto* const te =
      reinterpret_cast<const unsigned char*>(text.data()) + text.size() - tail.size();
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
      if (t != te) {
        const unsigned char c = *t;
        bool ok = false;
        switch (p->kind) {
          case Step::byte:
            ok = c == p->value;
            break;
          case Step::any:
            ok = c != '/';
            break;
          default:
            ok = (classes[p->index][c >> 6] >> (c & 63)) & 1;
            break;
        }
        if (ok) {
          ++p;
          ++t;
          continue;
        }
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

void Exclusions::ByByte::add(Literal literal, bool last) {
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

void Exclusions::addLiteralName(std::string bytes, bool folderOnly) {
  const auto hash = [](std::string_view s) { return std::hash<std::string_view>{}(s); };
  const auto find = [&](std::string_view name) -> std::uint32_t& {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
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
  lengths_ |= std::uint64_t{1} << std::min<std::size_t>(bytes.size(), 63);
  names_.push_back({std::move(bytes), folderOnly});
  if (slots_.size() < 2 * names_.size()) {  // at most half full, so that misses end soon
    slots_.assign(std::max<std::size_t>(16, 4 * names_.size()), 0);
    for (std::uint32_t i = 0; i < names_.size(); ++i) find(names_[i].bytes) = i + 1;
  } else {
    find(names_.back().bytes) = static_cast<std::uint32_t>(names_.size());
  }
}

// A pattern matched against the name alone, by the cheapest means that its shape allows.
void Exclusions::addName(Glob glob, bool folderOnly) {
  const auto& steps = glob.steps;
  const std::size_t literals = glob.head.size() + glob.tail.size();
  if (glob.head.size() == steps.size()) {
    addLiteralName(glob.head, folderOnly);
  } else if (steps.size() == 1 && steps[0].kind == Step::star) {
    (folderOnly ? allFolders_ : all_) = true;
  } else if (literals + 1 == steps.size() && steps[0].kind == Step::star) {
    suffixes_.add({glob.tail, folderOnly}, true);
  } else if (literals + 1 == steps.size() && steps.back().kind == Step::star) {
    prefixes_.add({glob.head, folderOnly}, false);
  } else {
    nameGlobs_.push_back({std::move(glob), folderOnly});
  }
}

bool Exclusions::add(std::string_view pattern, std::string& why) {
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
  const bool folderSlash = stars && p.ends_with("***");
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
        Bits bits;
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
    const auto& s = glob.steps;
    std::size_t h = 0;
    while (h < s.size() && s[h].kind == Step::byte) glob.head.push_back(char(s[h++].value));
    std::size_t t = s.size();
    while (t > h && s[t - 1].kind == Step::byte) --t;
    for (std::size_t i = t; i < s.size(); ++i) glob.tail.push_back(char(s[i].value));
    glob.least = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](const Step& x) {
      return x.kind != Step::star && x.kind != Step::stars;
    }));
    return true;
  };

  Glob glob;
  if (!anchored && slashes == 0 && !stars) {
    if (!compile(body, glob)) return false;
    addName(std::move(glob), folderOnly);
  } else if (const auto rest = p.substr(std::min(p.find_first_not_of('*'), p.size()));
             leadingStars && rest.find("**") == std::string_view::npos &&
             std::count(rest.begin(), rest.end(), '/') <= (rest.starts_with('/') ? 1 : 0)) {
    // "**/x" can only match a whole last name x (a '/' before it, the one put before every
    // path among them), and "**x" only the end of a last name: such patterns are as fast as
    // any other on the name.
    std::string name(rest.starts_with('/') ? ""
                                           : "*");  // appended: g++ 12 warns wrongly on "*" + s
    name.append(rest.substr(rest.starts_with('/') ? 1 : 0));
    if (!compile(name, glob)) return false;
    addName(std::move(glob), folderOnly);
  } else {
    PathRule rule;
    rule.folderOnly = folderOnly;
    rule.folderSlash = folderSlash;
    if (!wild) {
      rule.literal = anchored ? std::string(body) : std::string(p);
      rule.place = anchored ? Place::whole : Place::lastNames;
    } else {
      if (!compile(leadingStars ? p : body, glob)) return false;
      rule.glob = std::move(glob);
      if (anchored) {
        rule.place = Place::whole;
      } else if (leadingStars) {
        rule.place = Place::slashed;
      } else if (!stars) {
        rule.place = Place::lastNames;
        rule.names = slashes + 1;
      } else {
        rule.place = Place::anyName;
      }
    }
    pathRules_.push_back(std::move(rule));
  }
  ++count_;
  return true;
}

bool Exclusions::nameExcluded(std::string_view name, bool folder) const {
  if (all_ || (folder && allFolders_)) return true;
  if ((lengths_ >> std::min<std::size_t>(name.size(), 63)) & 1) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask) {
      const auto slot = slots_[i];
      if (slot == 0) break;
      const auto& literal = names_[slot - 1];
      if (literal.bytes == name) {
        if (!literal.folderOnly || folder) return true;
        break;
      }
    }
  }
  if (name.empty()) return false;
  if (!suffixes_.list.empty()) {
    const auto c = static_cast<unsigned char>(name.back());
    for (auto i = suffixes_.index[c]; i < suffixes_.index[c + 1]; ++i) {
      const auto& s = suffixes_.list[i];
      if ((folder || !s.folderOnly) && endsWith(name, s.bytes)) return true;
    }
  }
  if (!prefixes_.list.empty()) {
    const auto c = static_cast<unsigned char>(name.front());
    for (auto i = prefixes_.index[c]; i < prefixes_.index[c + 1]; ++i) {
      const auto& s = prefixes_.list[i];
      if ((folder || !s.folderOnly) && startsWith(name, s.bytes)) return true;
    }
  }
  for (const auto& g : nameGlobs_) {
    if ((folder || !g.folderOnly) && g.glob.match(name)) return true;
  }
  return false;
}

// `decorated` is the path with a '/' before and after it, so that "**" patterns and folders
// under "***" patterns find the slash that rsync puts there without another copy.
bool Exclusions::pathExcluded(std::string_view decorated, bool folder) const {
  const auto path = decorated.substr(1, decorated.size() - 2);
  for (const auto& rule : pathRules_) {
    if (rule.folderOnly && !folder) continue;
    if (rule.glob.steps.empty()) {
      const auto& l = rule.literal;
      if (rule.place == Place::whole
              ? path == l
              : endsWith(path, l) &&
                    (path.size() == l.size() || path[path.size() - l.size() - 1] == '/')) {
        return true;
      }
      continue;
    }
    const bool slashAfter = rule.folderSlash && folder;
    const auto text = decorated.substr(1, decorated.size() - (slashAfter ? 1 : 2));
    switch (rule.place) {
      case Place::whole:
        if (rule.glob.match(text)) return true;
        break;
      case Place::slashed:
        if (rule.glob.match(decorated.substr(0, text.size() + 1))) return true;
        break;
      case Place::lastNames: {
        // As many names from the end as the pattern has: with fewer, it cannot match.
        auto names = rule.names;
        std::size_t from = path.size();
        while (from > 0 && !(path[from - 1] == '/' && --names == 0)) --from;
        if ((from > 0 || names == 1) && rule.glob.match(path.substr(from))) return true;
        break;
      }
      case Place::anyName:
        if (!endsWith(text, rule.glob.tail)) break;
        for (std::size_t from = 0;;) {
          if (rule.glob.match(text.substr(from))) return true;
          const auto slash = text.find('/', from);
          if (slash == std::string_view::npos) break;
          from = slash + 1;
        }
        break;
    }
  }
  return false;
}

bool Exclusions::excluded(std::string_view parent, std::string_view name, bool folder) const {
  if (nameExcluded(name, folder)) return true;
  if (pathRules_.empty()) return false;
  // The path between two slashes, on the stack unless it is long.
  char local[512];
  std::string heap;
  const std::size_t size = parent.size() + name.size() + 2;
  char* buffer = local;
  if (size > sizeof local) {
    heap.resize(size);
    buffer = heap.data();
  }
  buffer[0] = '/';
  std::memcpy(buffer + 1, parent.data(), parent.size());
  std::memcpy(buffer + 1 + parent.size(), name.data(), name.size());
  buffer[size - 1] = '/';
  return pathExcluded({buffer, size}, folder);
}

bool Exclusions::excluded(std::string_view path, bool folder) const {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return excluded({}, path, folder);
  return excluded(path.substr(0, slash + 1), path.substr(slash + 1), folder);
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
