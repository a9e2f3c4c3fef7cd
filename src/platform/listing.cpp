#include "platform/listing.hpp"

#include <cstdint>
#include <cstring>

// An item: the name's length (2 bytes), its kind, its flags, the name and a NUL, the size
// where the listing gave one, then the owner's bytes. Fields are copied in and out, since
// items start anywhere.
namespace {

constexpr std::size_t kBlockSize = 1 << 20;

std::uint8_t flagsAt(const std::byte* at) { return static_cast<std::uint8_t>(at[3]); }

}  // namespace

plat::Entry Listing::Item::entry() const {
  plat::Entry e;
  e.name = name();
  e.kind = static_cast<plat::Kind>(at_[2]);
  e.hasMetadata = flagsAt(at_) & kHasMetadata;
  if (flagsAt(at_) & kHasSize) std::memcpy(&e.size, at_ + kHeader + e.name.size() + 1, 8);
  return e;
}

std::size_t Listing::recordSize(const Item& item) const {
  return static_cast<std::size_t>(item.extra() - item.at()) + extra_;
}

Listing::Item Listing::add(const plat::Entry& entry) {
  const bool sized = entry.hasMetadata && entry.size != 0;
  const std::size_t bytes = kHeader + entry.name.size() + 1 + (sized ? 8 : 0) + extra_;
  if (blocks_.empty() || blocks_.back().used + bytes > kBlockSize) {
    // A name is at most a few hundred bytes, far below a block. Left uninitialized, so that
    // the unused end of the last block never takes memory.
    blocks_.push_back({std::unique_ptr<std::byte[]>(new std::byte[kBlockSize]), 0});
  }
  Block& block = blocks_.back();
  std::byte* at = block.data.get() + block.used;
  block.used += bytes;
  ++count_;
  const auto length = static_cast<std::uint16_t>(entry.name.size());
  std::memcpy(at, &length, sizeof length);
  at[2] = static_cast<std::byte>(entry.kind);
  at[3] = static_cast<std::byte>((entry.hasMetadata ? kHasMetadata : 0) | (sized ? kHasSize : 0));
  std::memcpy(at + kHeader, entry.name.data(), entry.name.size());
  at[kHeader + entry.name.size()] = std::byte{0};
  if (sized) std::memcpy(at + kHeader + entry.name.size() + 1, &entry.size, 8);
  std::memset(at + bytes - extra_, 0, extra_);
  return Item(at);
}
