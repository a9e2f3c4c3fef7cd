// Filing the patterns compiled where a name finds those it could match at little cost: literal
// names in a hash table, suffixes and prefixes by a byte, and every other rule in bit sets by
// the first and last bytes and the length of the names it can match.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "verify/tree/exclude_impl.hpp"

namespace verify::exclusion {

Bytes Patterns::Glob::bytesOf(const Step& step) const {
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

void Patterns::ByByte::add(Literal literal, bool last) {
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

void Patterns::addLiteralName(std::string bytes, bool folderOnly) {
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
void Patterns::addRule(Rule rule) {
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
void Patterns::addName(Glob glob, bool folderOnly) {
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
void Patterns::needs(Rule& rule, const Glob& name) {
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

}  // namespace verify::exclusion
