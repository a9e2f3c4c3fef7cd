#include <sys/mman.h>

#include <cstdint>
#include <new>

#include "platform/buffers.hpp"

namespace plat {

namespace {

// Transparent huge pages on x86-64 and on arm64 with 4 KiB base pages.
constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

BufferMemory::BufferMemory(std::size_t bytes) {
  if (bytes == 0) return;
  // Aligned to a large page, so that every page of it can be one (the system hands out 4 KiB
  // alignment only): the spare bytes around it are never touched.
  length_ = bytes + kLargePage;
  base_ = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    length_ = 0;
    throw std::bad_alloc();
  }
  const auto at = reinterpret_cast<std::uintptr_t>(base_);
  data_ = reinterpret_cast<std::byte*>((at + kLargePage - 1) & ~(kLargePage - 1));
#ifdef MADV_HUGEPAGE
  // Where huge pages are "madvise" only (Debian's default), this asks for them; where they are
  // off, or the kernel lacks them, the buffers stay on small pages and only the copies are
  // slower.
  (void)::madvise(data_, bytes, MADV_HUGEPAGE);
#endif
}

void BufferMemory::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, length_);
  data_ = nullptr;
  base_ = nullptr;
  length_ = 0;
}

}  // namespace plat
