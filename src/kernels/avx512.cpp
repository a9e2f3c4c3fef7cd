// Sixteen streams in 512-bit vectors. Each lane's block is loaded whole and the 16 x 16 words
// transposed in registers, so a word of all sixteen messages lands in one vector; rotates and
// three-input logic as in the VL kernel. Needs AVX-512BW for the byte swap (vpshufb on 512
// bits).
#include "kernels/lanes.hpp"

namespace kernels::detail {

namespace {

struct Avx512 {
  using Vec = __m512i;
  static Vec add(Vec x, Vec y) { return _mm512_add_epi32(x, y); }
  static Vec sub(Vec x, Vec y) { return _mm512_sub_epi32(x, y); }
  static Vec load(const std::uint32_t* p) { return _mm512_load_si512(p); }
  static Vec xor3(Vec x, Vec y, Vec z) { return _mm512_ternarylogic_epi32(x, y, z, kXor3); }
  template <int N>
  static Vec rotr(Vec x) {
    return _mm512_ror_epi32(x, N);
  }
  template <int N>
  static Vec shr(Vec x) {
    return _mm512_srli_epi32(x, N);
  }
  static Vec choose(Vec e, Vec f, Vec g) { return _mm512_ternarylogic_epi32(e, f, g, kChoose); }
  static Vec majority(Vec a, Vec b, Vec c) { return _mm512_ternarylogic_epi32(a, b, c, kMajority); }
};

// Row i's word j becomes row j's word i, for 16 x 16 words: pairs of words, then quads within
// each 128-bit lane, then the 128-bit lanes themselves.
KERNEL_INLINE void transpose16(__m512i (&r)[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4 * g + j]: in 128-bit lane k, word 4k + j of rows 4g .. 4g + 3.
  __m512i u[16];
  for (int g = 0; g < 4; ++g) {
    u[4 * g] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  // Word 4k + j of all rows: 128-bit lane k of u[j], u[4 + j], u[8 + j], u[12 + j].
  for (int j = 0; j < 4; ++j) {
    const __m512i lo01 = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i hi01 = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(3, 2, 3, 2));
    const __m512i lo23 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const __m512i hi23 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(3, 2, 3, 2));
    r[j] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(2, 0, 2, 0));
    r[4 + j] = _mm512_shuffle_i32x4(lo01, lo23, _MM_SHUFFLE(3, 1, 3, 1));
    r[8 + j] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(2, 0, 2, 0));
    r[12 + j] = _mm512_shuffle_i32x4(hi01, hi23, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

KERNEL_INLINE __m512i byteSwap16(__m512i x) {
  const __m512i swap = _mm512_set4_epi32(0x0c0d0e0f, 0x08090a0b, 0x04050607, 0x00010203);
  return _mm512_shuffle_epi8(x, swap);
}

}  // namespace

void compressAvx512x16(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks) {
  // The state words of lanes 0-7 and 8-15 transposed apart, then joined per word.
  __m512i s[8];
  {
    __m256i lo[8], hi[8];
    for (int i = 0; i < 8; ++i) {
      lo[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i]));
      hi[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[8 + i]));
    }
    transpose8(lo);
    transpose8(hi);
    for (int j = 0; j < 8; ++j) {
      s[j] = _mm512_inserti64x4(_mm512_castsi256_si512(lo[j]), hi[j], 1);
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    __m512i w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = _mm512_loadu_si512(data[i] + 64 * b);
    }
    transpose16(w);
    for (int j = 0; j < 16; ++j) w[j] = byteSwap16(w[j]);
    rounds<Avx512>(s, w);
  }
  __m256i lo[8], hi[8];
  for (int j = 0; j < 8; ++j) {
    lo[j] = _mm512_castsi512_si256(s[j]);
    hi[j] = _mm512_extracti64x4_epi64(s[j], 1);
  }
  transpose8(lo);
  transpose8(hi);
  for (int i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[i]), lo[i]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[8 + i]), hi[i]);
  }
}

}  // namespace kernels::detail
