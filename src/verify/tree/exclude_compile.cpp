// Compiling a pattern: reading its bytes, classes and stars into steps, and choosing from its
// shape what of an entry it is matched against, before it is filed (exclude_index.cpp).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "verify/tree/exclude_impl.hpp"

namespace verify::exclusion {

namespace {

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

// Reads the class whose '[' is just before `at`, as rsync does: '!' or '^' first negates, a ']'
// right after that is a member, '\' escapes, "a-z" is a range unless the '-' is first or last,
// "[:name:]" is a POSIX class (and a "[:" without its ":]" just a '['). It never matches '/'.
// Moves `at` past the closing ']'; false where there is none or the POSIX name is unknown.
bool readClass(std::string_view body, std::size_t& at, Bytes& bits, std::string& why) {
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

void Patterns::Glob::finish() {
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

// Splits a rule that looks at the path into a part that the name decides and one that the
// parent folder's path does, where its steps allow, so that no path is put together.
void Patterns::split(Rule& rule) {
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

bool Patterns::add(std::string_view pattern, std::string& why) {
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
}  // namespace verify::exclusion
