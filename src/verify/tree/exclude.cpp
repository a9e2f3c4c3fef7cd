#include "verify/tree/exclude.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "verify/tree/exclude_impl.hpp"

namespace verify {

namespace {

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

}  // namespace

// The compiled patterns; their parts live in exclude_compile.cpp, exclude_index.cpp and
// exclude_match.cpp.
struct Exclusions::Impl : exclusion::Patterns {};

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
