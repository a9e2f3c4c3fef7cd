// Eight streams in 256-bit vectors with the AVX-512VL forms of rotate (vprord) and of any
// three-input logic (vpternlogd): a third of AVX2's instructions per round, at AVX2's width.
#include "kernels/lanes.hpp"

namespace kernels::detail {

namespace {

// vpternlogd's table for f(x, y, z): f applied bitwise to the three operand patterns.
constexpr int kXor3 = (0xf0 ^ 0xcc ^ 0xaa) & 0xff;
constexpr int kChoose = ((0xf0 & 0xcc) ^ (~0xf0 & 0xaa)) & 0xff;
constexpr int kMajority = ((0xf0 & 0xcc) | (0xf0 & 0xaa) | (0xcc & 0xaa)) & 0xff;

struct Avx512vl {
  using Vec = __m256i;
  static Vec add(Vec x, Vec y) { return _mm256_add_epi32(x, y); }
  static Vec sub(Vec x, Vec y) { return _mm256_sub_epi32(x, y); }
  static Vec load(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Vec xor3(Vec x, Vec y, Vec z) { return _mm256_ternarylogic_epi32(x, y, z, kXor3); }
  static Vec bigSigma0(Vec x) {
    return xor3(_mm256_ror_epi32(x, 2), _mm256_ror_epi32(x, 13), _mm256_ror_epi32(x, 22));
  }
  static Vec bigSigma1(Vec x) {
    return xor3(_mm256_ror_epi32(x, 6), _mm256_ror_epi32(x, 11), _mm256_ror_epi32(x, 25));
  }
  static Vec smallSigma0(Vec x) {
    return xor3(_mm256_ror_epi32(x, 7), _mm256_ror_epi32(x, 18), _mm256_srli_epi32(x, 3));
  }
  static Vec smallSigma1(Vec x) {
    return xor3(_mm256_ror_epi32(x, 17), _mm256_ror_epi32(x, 19), _mm256_srli_epi32(x, 10));
  }
  static Vec choose(Vec e, Vec f, Vec g) { return _mm256_ternarylogic_epi32(e, f, g, kChoose); }
  static Vec majority(Vec a, Vec b, Vec c) { return _mm256_ternarylogic_epi32(a, b, c, kMajority); }
};

}  // namespace

void compressAvx512vlX8(std::uint32_t* const* state, const std::byte* const* data,
                        std::size_t blocks) {
  compress8<Avx512vl>(state, data, blocks);
}

}  // namespace kernels::detail
