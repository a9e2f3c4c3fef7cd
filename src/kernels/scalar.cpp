// The portable one-lane kernel: plain C++ for every architecture, and the fallback for single
// streams on x86 CPUs without SHA-NI.
#include <bit>

#include "kernels/compress.hpp"

namespace kernels::detail {

namespace {

std::uint32_t loadBigEndian(const std::byte* p) {
  return std::uint32_t{std::to_integer<std::uint8_t>(p[0])} << 24 |
         std::uint32_t{std::to_integer<std::uint8_t>(p[1])} << 16 |
         std::uint32_t{std::to_integer<std::uint8_t>(p[2])} << 8 |
         std::uint32_t{std::to_integer<std::uint8_t>(p[3])};
}

std::uint32_t bigSigma0(std::uint32_t x) {
  return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22);
}
std::uint32_t bigSigma1(std::uint32_t x) {
  return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25);
}
std::uint32_t smallSigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ x >> 3; }
std::uint32_t smallSigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ x >> 10; }

constexpr SpreadRound spread() {
  SpreadRound s{};
  for (int t = 0; t < 64; ++t) {
    for (auto& k : s.k[t]) k = kRound[t];
  }
  return s;
}

}  // namespace

extern const SpreadRound kRoundSpread = spread();

void compressScalar(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks) {
  std::uint32_t* const s = state[0];
  const std::byte* p = data[0];
  for (; blocks != 0; --blocks, p += 64) {
    // The schedule lives in a ring of 16 words: word t replaces word t - 16.
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(p + 4 * i);
    std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    // Unrolled, the eight working words are renamed rather than moved each round.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 64
#elif defined(__clang__)
#pragma unroll
#endif
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        w[t & 15] += smallSigma1(w[(t - 2) & 15]) + w[(t - 7) & 15] + smallSigma0(w[(t - 15) & 15]);
      }
      const std::uint32_t t1 = h + bigSigma1(e) + ((e & f) ^ (~e & g)) + kRound[t] + w[t & 15];
      const std::uint32_t t2 = bigSigma0(a) + (b ^ ((a ^ b) & (b ^ c)));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

}  // namespace kernels::detail
