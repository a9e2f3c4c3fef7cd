// Matching an entry against the patterns: the indexes first, which turn most names away, then
// the rules they leave in, each by the part of the path it looks at.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "verify/tree/exclude_impl.hpp"

namespace verify::exclusion {

namespace {

bool startsWith(std::string_view text, std::string_view bytes) {
  return text.size() >= bytes.size() && std::memcmp(text.data(), bytes.data(), bytes.size()) == 0;
}

bool endsWith(std::string_view text, std::string_view bytes) {
  return text.size() >= bytes.size() &&
         std::memcmp(text.data() + text.size() - bytes.size(), bytes.data(), bytes.size()) == 0;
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

bool Patterns::Glob::match(std::string_view text) const {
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

bool Patterns::literalName(std::string_view name, bool folder) const {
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
class Patterns::Entry {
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

bool Patterns::matches(const Rule& rule, Entry& entry) const {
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

bool Patterns::check(std::string_view parent, std::string_view name, std::string_view path,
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

}  // namespace verify::exclusion
