#include <windows.h>

#include <new>

#include "platform/buffers.hpp"

namespace plat {

// Large pages on Windows need a privilege that ordinary accounts lack; committed memory is
// zeroed and page-aligned, and a page counts only once touched.
BufferMemory::BufferMemory(std::size_t bytes) {
  if (bytes == 0) return;
  base_ = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base_ == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(base_);
  length_ = bytes;
}

void BufferMemory::release() noexcept {
  if (base_ != nullptr) ::VirtualFree(base_, 0, MEM_RELEASE);
  data_ = nullptr;
  base_ = nullptr;
  length_ = 0;
}

}  // namespace plat
