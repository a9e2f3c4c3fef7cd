// A folder's entries kept back to back in blocks of 1 MiB. A folder of a million entries then
// costs about the bytes of its names, where a std::vector<std::string> costs 32 bytes and an
// allocation more per name, and copies all it holds each time it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

class Listing {
 public:
  // One entry in place: a header, the owner's own bytes, then the name and a NUL.
  class Item {
   public:
    explicit Item(std::byte* at) : at_(at) {}
    // The entry as listed; its name lives as long as the listing.
    plat::Entry entry() const;
    std::string_view name() const {  // in line: sorting a million names calls it often
      std::uint16_t n;
      std::memcpy(&n, at_, sizeof n);
      return {reinterpret_cast<const char*>(at_ + kHeader), n};
    }
    const char* c_str() const { return name().data(); }
    // The owner's bytes (as many as the listing was made with, zero at first), unaligned.
    std::byte* extra() const {
      const std::size_t sized = (static_cast<std::uint8_t>(at_[3]) & kHasSize) ? 8 : 0;
      return at_ + kHeader + name().size() + 1 + sized;
    }
    std::byte* at() const { return at_; }

   private:
    std::byte* at_;
  };
  // An item's header: the name's length (2 bytes), its kind, its flags.
  static constexpr std::size_t kHeader = 4;
  static constexpr std::uint8_t kHasMetadata = 1, kHasSize = 2;  // the flags

  // Each item gets `extra` bytes for the owner.
  explicit Listing(std::size_t extra = 0) : extra_(extra) {}

  Item add(const plat::Entry& entry);

  // Calls f(Item) for every item, in the order they were added.
  template <typename F>
  void forEach(F&& f) const {
    for (const auto& block : blocks_) {
      for (std::size_t at = 0; at < block.used;) {
        const Item item(block.data.get() + at);
        f(item);
        at += recordSize(item);
      }
    }
  }

  std::size_t size() const { return count_; }

  // Adds every entry of `folder` (relative to the current one) that `keep` accepts.
  template <typename Keep>
  plat::Failure read(const std::string& folder, Keep&& keep) {
    return plat::listDirectory(folder, [&](const plat::Entry& e) {
      if (keep(e)) add(e);
    });
  }

 private:
  struct Block {
    std::unique_ptr<std::byte[]> data;
    std::size_t used = 0;
  };
  std::size_t recordSize(const Item& item) const;

  std::vector<Block> blocks_;
  std::size_t extra_;
  std::size_t count_ = 0;
};
