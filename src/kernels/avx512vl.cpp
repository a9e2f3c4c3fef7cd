// Eight streams in 256-bit vectors with the AVX-512VL forms of rotate (vprord) and of any
// three-input logic (vpternlogd): a third of AVX2's instructions per round, at AVX2's width.
#include "kernels/lanes.hpp"

namespace kernels::detail {

namespace {

struct Avx512vl {
  using Vec = __m256i;
  static Vec add(Vec x, Vec y) { return _mm256_add_epi32(x, y); }
  static Vec sub(Vec x, Vec y) { return _mm256_sub_epi32(x, y); }
  static Vec load(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  static Vec xor3(Vec x, Vec y, Vec z) { return _mm256_ternarylogic_epi32(x, y, z, kXor3); }
  template <int N>
  static Vec rotr(Vec x) {
    return _mm256_ror_epi32(x, N);
  }
  template <int N>
  static Vec shr(Vec x) {
    return _mm256_srli_epi32(x, N);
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
