// Four streams in the 32-bit lanes of 128-bit NEON vectors (Advanced SIMD), for arm64 cores
// without the SHA-2 instructions (the Raspberry Pi 4's Cortex-A72, for one). NEON has no
// rotate: a shift left and a shift right-and-insert make one. Its bitwise select gives Ch and
// Maj in one instruction each.
#include "kernels/lanes.hpp"

namespace kernels::detail {

namespace {

struct Neon {
  using Vec = uint32x4_t;
  static Vec add(Vec x, Vec y) { return vaddq_u32(x, y); }
  static Vec sub(Vec x, Vec y) { return vsubq_u32(x, y); }
  static Vec load(const std::uint32_t* p) { return vld1q_u32(p); }
  template <int N>
  static Vec rotr(Vec x) {
    return vsriq_n_u32(vshlq_n_u32(x, 32 - N), x, N);
  }
  static Vec xor3(Vec x, Vec y, Vec z) { return veorq_u32(veorq_u32(x, y), z); }
  template <int N>
  static Vec shr(Vec x) {
    return vshrq_n_u32(x, N);
  }
  // Bits of f where e is set, of g elsewhere.
  static Vec choose(Vec e, Vec f, Vec g) { return vbslq_u32(e, f, g); }
  // Where a and b differ the majority is c, elsewhere it is b.
  static Vec majority(Vec a, Vec b, Vec c) { return vbslq_u32(veorq_u32(a, b), c, b); }
};

// Transposes 4 x 4 32-bit words: row i's word j becomes row j's word i.
KERNEL_INLINE void transpose4(uint32x4_t& r0, uint32x4_t& r1, uint32x4_t& r2, uint32x4_t& r3) {
  const uint32x4_t t0 = vtrn1q_u32(r0, r1);  // words 0 and 2 of rows 0, 1
  const uint32x4_t t1 = vtrn2q_u32(r0, r1);  // words 1 and 3
  const uint32x4_t t2 = vtrn1q_u32(r2, r3);
  const uint32x4_t t3 = vtrn2q_u32(r2, r3);
  const auto join = [](uint32x4_t x, uint32x4_t y, bool high) {
    const uint64x2_t a = vreinterpretq_u64_u32(x), b = vreinterpretq_u64_u32(y);
    return vreinterpretq_u32_u64(high ? vtrn2q_u64(a, b) : vtrn1q_u64(a, b));
  };
  r0 = join(t0, t2, false);
  r1 = join(t1, t3, false);
  r2 = join(t0, t2, true);
  r3 = join(t1, t3, true);
}

// Four words of each of the four lanes at byte offset `at`, one vector per word, in host order.
KERNEL_INLINE void loadMessageWords(const std::byte* const* data, std::size_t at, uint32x4_t* w) {
  uint32x4_t r[4];
  for (int i = 0; i < 4; ++i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(data[i] + at);
    r[i] = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(p)));  // messages are big-endian
  }
  transpose4(r[0], r[1], r[2], r[3]);
  for (int j = 0; j < 4; ++j) w[j] = r[j];
}

}  // namespace

void compressNeonX4(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks) {
  uint32x4_t s[8];
  for (int half = 0; half < 2; ++half) {
    uint32x4_t* r = s + 4 * half;
    for (int i = 0; i < 4; ++i) r[i] = vld1q_u32(state[i] + 4 * half);
    transpose4(r[0], r[1], r[2], r[3]);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    uint32x4_t w[16];
    for (int q = 0; q < 4; ++q) loadMessageWords(data, 64 * b + 16 * q, w + 4 * q);
    rounds<Neon>(s, w);
  }
  for (int half = 0; half < 2; ++half) {
    uint32x4_t* r = s + 4 * half;
    transpose4(r[0], r[1], r[2], r[3]);
    for (int i = 0; i < 4; ++i) vst1q_u32(state[i] + 4 * half, r[i]);
  }
}

}  // namespace kernels::detail
