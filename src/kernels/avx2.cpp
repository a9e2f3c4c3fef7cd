// Eight streams in the 32-bit lanes of 256-bit vectors, with AVX2 alone: CPUs that have it
// but not AVX-512 rotate by two shifts and an or.
#include "kernels/lanes.hpp"

namespace kernels::detail {

namespace {

struct Avx2 {
  using Vec = __m256i;
  static Vec add(Vec x, Vec y) { return _mm256_add_epi32(x, y); }
  static Vec sub(Vec x, Vec y) { return _mm256_sub_epi32(x, y); }
  static Vec load(const std::uint32_t* p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  }
  template <int N>
  static Vec rotr(Vec x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  static Vec xor3(Vec x, Vec y, Vec z) { return _mm256_xor_si256(_mm256_xor_si256(x, y), z); }
  template <int N>
  static Vec shr(Vec x) {
    return _mm256_srli_epi32(x, N);
  }
  // g ^ (e & (f ^ g)): f where e is set, g elsewhere.
  static Vec choose(Vec e, Vec f, Vec g) {
    return _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
  }
  // b ^ ((a ^ b) & (b ^ c)): this round's a ^ b is the next round's b ^ c, so the compiler
  // computes it once.
  static Vec majority(Vec a, Vec b, Vec c) {
    return _mm256_xor_si256(b, _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(b, c)));
  }
};

}  // namespace

void compressAvx2x8(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks) {
  compress8<Avx2>(state, data, blocks);
}

}  // namespace kernels::detail
