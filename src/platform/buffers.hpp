// Memory for the read buffers of a run, kept on large pages where the system offers them.
//
// The copies out of the page cache go through the processor's TLB: with 4 KiB pages, a worker
// that cycles through a few hundred KiB of buffers misses it on nearly every page, and in a
// virtual machine each miss is a walk through two sets of page tables. Measured on an AMD EPYC
// (Zen 3) guest, reading a cached 1 GiB: 1.5 GB/s into 4 x 64 KiB buffers on 4 KiB pages, 8.3
// GB/s into the same on 2 MiB pages (and 9.1 GB/s into one 64 KiB buffer used over and over).
#pragma once

#include <cstddef>
#include <utility>

namespace plat {

class BufferMemory {
 public:
  BufferMemory() = default;
  // At least `bytes`, zeroed, aligned to 64 bytes at least; nothing is touched here, so pages
  // count towards the process's memory only once a read fills them.
  explicit BufferMemory(std::size_t bytes);
  ~BufferMemory() { release(); }
  BufferMemory(BufferMemory&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        base_(std::exchange(other.base_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  BufferMemory& operator=(BufferMemory&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      base_ = std::exchange(other.base_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  BufferMemory(const BufferMemory&) = delete;
  BufferMemory& operator=(const BufferMemory&) = delete;

  std::byte* data() const noexcept { return data_; }

 private:
  void release() noexcept;  // the system's own way to give the memory back
  std::byte* data_ = nullptr;
  void* base_ = nullptr;  // what the system handed out
  std::size_t length_ = 0;
};

}  // namespace plat
