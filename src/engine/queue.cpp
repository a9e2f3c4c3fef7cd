/*
 * Sorts waiting files by listed size into a heap of large ones and a packed byte queue of small
 * ones, which is served only once the heap is empty. Nothing here locks, so callers must keep
 * their calls from overlapping.
 */
#include "engine/queue.hpp"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;
constexpr std::size_t kHeader = 2 * sizeof(std::uint32_t);

bool smaller(const Job& a, const Job& b) { return a.size < b.size; }

}  // namespace

void FileQueue::push(std::string_view name, std::uint64_t size) {
  bytes_ += size;
  if (size >= kLarge) {
    large_.push_back({std::string(name), size});
    std::push_heap(large_.begin(), large_.end(), smaller);
    return;
  }
  const std::size_t need = kHeader + name.size();
  // A record never spans two blocks: with 20-byte names each takes 28 bytes, so 2340 fit in 64
  // KiB, and a longer record than that gets a block of its own size.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back().reserve(std::max(kBlockBytes, need));
  }
  std::vector<char>& block = blocks_.back();
  // The size fits in 32 bits because kLarge and above went to the heap.
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(size),
                                   static_cast<std::uint32_t>(name.size())};
  const auto* h = reinterpret_cast<const char*>(header);
  block.insert(block.end(), h, h + kHeader);
  block.insert(block.end(), name.begin(), name.end());
  ++small_;
}

// Must choose in the same order as pop().
std::uint64_t FileQueue::nextSize() const {
  if (!large_.empty()) return large_.front().size;
  if (small_ == 0) return 0;
  std::uint32_t size;
  // Records follow each other unpadded, so the header may be misaligned and is copied out.
  std::memcpy(&size, blocks_.front().data() + front_, sizeof size);
  return size;
}

bool FileQueue::pop(Job& job) {
  if (!large_.empty()) {
    std::pop_heap(large_.begin(), large_.end(), smaller);
    job = std::move(large_.back());
    large_.pop_back();
    bytes_ -= job.size;
    return true;
  }
  if (small_ == 0) return false;
  const char* at = blocks_.front().data() + front_;
  std::uint32_t header[2];
  std::memcpy(header, at, kHeader);
  job.size = header[0];
  job.name.assign(at + kHeader, header[1]);
  front_ += kHeader + header[1];
  bytes_ -= job.size;
  // A block goes as soon as its last record is taken, so that the next record is always at
  // front_ of the first block.
  if (--small_ == 0) {
    blocks_.clear();
    front_ = 0;
  } else if (front_ == blocks_.front().size()) {
    blocks_.pop_front();
    front_ = 0;
  }
  return true;
}

}  // namespace engine
