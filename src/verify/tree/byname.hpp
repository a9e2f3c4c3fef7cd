// The items of a folder's listing found by name: a checksum file's source is looked up once
// per checksum file, a million times in a folder of a million files, where a binary search
// would compare names twenty times over.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/listing.hpp"

namespace verify {

inline std::string_view nameAt(std::byte* at) { return Listing::Item(at).name(); }

class ByName {
 public:
  // `items` must outlive it; items added to it later are not found.
  explicit ByName(const std::vector<std::byte*>& items)
      : items_(items),
        mask_(std::bit_ceil(std::max<std::size_t>(2 * items.size(), 16)) - 1),
        slots_(mask_ + 1, kEmpty) {
    for (std::size_t i = 0; i < items.size(); ++i)
      slots_[free(nameAt(items[i]))] = static_cast<std::uint32_t>(i);
  }

  // The item of that name, or null.
  std::byte* find(std::string_view name) const {
    for (std::size_t at = hashOf(name);; ++at) {
      const std::uint32_t i = slots_[at & mask_];
      if (i == kEmpty) return nullptr;
      if (nameAt(items_[i]) == name) return items_[i];
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::size_t free(std::string_view name) const {
    std::size_t at = hashOf(name) & mask_;
    while (slots_[at] != kEmpty) at = (at + 1) & mask_;
    return at;
  }

  const std::vector<std::byte*>& items_;
  const std::size_t mask_;
  std::vector<std::uint32_t> slots_;
};

}  // namespace verify
