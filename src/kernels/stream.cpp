// One message at a time through any kernel: the padding and the bytes that do not yet fill a
// block. Multi-lane callers compress whole blocks into Stream::h themselves and use these for
// the start and the end of each message.
#include <algorithm>
#include <cassert>
#include <cstring>

#include "kernels/kernels.hpp"

namespace kernels {

namespace {

// The first 32 bits of the fractional parts of the square roots of the first eight primes.
constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A kernel wider than one lane hashes the same bytes in its other lanes into states nobody
// reads: dearer than a one-lane kernel, but it lets any kernel finish any stream.
void compressOne(const Kernel& kernel, std::uint32_t* h, const std::byte* p, std::size_t blocks) {
  if (kernel.lanes == 1) {
    kernel.compress(&h, &p, blocks);
    return;
  }
  assert(kernel.lanes <= kMaxLanes);
  std::uint32_t spare[kMaxLanes][8] = {};
  std::uint32_t* states[kMaxLanes];
  const std::byte* data[kMaxLanes];
  for (unsigned i = 0; i < kernel.lanes; ++i) {
    states[i] = i == 0 ? h : spare[i];
    data[i] = p;
  }
  kernel.compress(states, data, blocks);
}

}  // namespace

void start(Stream& s) {
  s.h = kInitial;
  s.bytes = 0;
}

void update(Stream& s, std::span<const std::byte> bytes, const Kernel& one) {
  if (bytes.empty()) return;
  const std::size_t held = s.bytes % kBlock;
  s.bytes += bytes.size();
  if (held != 0) {
    const std::size_t take = std::min(kBlock - held, bytes.size());
    std::memcpy(s.partial.data() + held, bytes.data(), take);
    if (held + take < kBlock) return;
    compressOne(one, s.h.data(), s.partial.data(), 1);
    bytes = bytes.subspan(take);
  }
  const std::size_t whole = bytes.size() / kBlock;
  if (whole != 0) compressOne(one, s.h.data(), bytes.data(), whole);
  const auto rest = bytes.subspan(whole * kBlock);
  if (!rest.empty()) std::memcpy(s.partial.data(), rest.data(), rest.size());
}

Digest finish(Stream& s, const Kernel& one) {
  // The message, a 1 bit, zeros, and the length in bits as a big-endian 64-bit number ending
  // the last block: one block if the length fits after the 1 bit, two if not.
  std::array<std::byte, 2 * kBlock> tail{};
  const std::size_t held = s.bytes % kBlock;
  std::memcpy(tail.data(), s.partial.data(), held);
  tail[held] = std::byte{0x80};
  const std::size_t blocks = held < kBlock - 8 ? 1 : 2;
  const std::uint64_t bits = s.bytes * 8;
  for (std::size_t i = 0; i < 8; ++i) {
    tail[blocks * kBlock - 1 - i] = static_cast<std::byte>(bits >> (8 * i));
  }
  compressOne(one, s.h.data(), tail.data(), blocks);
  Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(s.h[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace kernels
