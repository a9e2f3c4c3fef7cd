// SHA-NI kernels: one stream, and two to four streams interleaved. sha256rnds2 does two rounds
// but each depends on the one before, so a single stream leaves the unit idle for most of its
// latency; further, independent streams fill those gaps (how many pay differs from one CPU to
// the next: the dispatch measures it).
//
// Only intrinsics and functions of internal linkage here: this file is compiled with -msha
// -msse4.1, and a shared inline function emitted from it could be the copy the linker keeps
// for every other caller.
#include <immintrin.h>

#include "kernels/compress.hpp"

namespace kernels::detail {

namespace {

// N streams' states as sha256rnds2 wants them: (A, B, E, F) and (C, D, G, H), high lane first.
template <int N>
struct Streams {
  __m128i abef[N];
  __m128i cdgh[N];
};

KERNEL_INLINE __m128i loadWords(const std::byte* p) {
  // Big-endian words to host order, each 32-bit lane on its own.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// Four rounds with the message words in m, then (for all but the last four groups) m is
// replaced by the words four groups ahead: W[t+16..t+19] from W[t..t+15] held in m, m1, m2, m3.
template <int N, int Group>
KERNEL_INLINE void group(Streams<N>& s, __m128i (&m)[N], const __m128i (&m1)[N],
                         const __m128i (&m2)[N], const __m128i (&m3)[N]) {
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * Group));
  for (int n = 0; n < N; ++n) {
    const __m128i wk = _mm_add_epi32(m[n], k);
    // The result is the new (A, B, E, F); the old one becomes (C, D, G, H) two rounds later.
    s.cdgh[n] = _mm_sha256rnds2_epu32(s.cdgh[n], s.abef[n], wk);
    s.abef[n] = _mm_sha256rnds2_epu32(s.abef[n], s.cdgh[n], _mm_shuffle_epi32(wk, 0x0e));
  }
  if constexpr (Group < 12) {
    for (int n = 0; n < N; ++n) {
      // msg1: W[t..] + sigma0(W[t+1..]); plus W[t+9..t+12]; msg2 adds sigma1 of the words two
      // back, the last two of which it computes itself.
      const __m128i w9 = _mm_alignr_epi8(m3[n], m2[n], 4);
      m[n] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(m[n], m1[n]), w9), m3[n]);
    }
  }
}

template <int N>
KERNEL_INLINE void compressStreams(std::uint32_t* const* state, const std::byte* const* data,
                                   std::size_t blocks) {
  Streams<N> s;
  for (int n = 0; n < N; ++n) {
    // (A, B, C, D) and (E, F, G, H) from the low lane up, to the order sha256rnds2 reads.
    const __m128i badc =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[n])), 0xb1);
    const __m128i efgh =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[n] + 4)), 0x1b);
    s.abef[n] = _mm_alignr_epi8(badc, efgh, 8);
    s.cdgh[n] = _mm_blend_epi16(efgh, badc, 0xf0);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const Streams<N> before = s;
    __m128i m0[N], m1[N], m2[N], m3[N];
    for (int n = 0; n < N; ++n) {
      const std::byte* p = data[n] + 64 * b;
      m0[n] = loadWords(p);
      m1[n] = loadWords(p + 16);
      m2[n] = loadWords(p + 32);
      m3[n] = loadWords(p + 48);
    }
    group<N, 0>(s, m0, m1, m2, m3);
    group<N, 1>(s, m1, m2, m3, m0);
    group<N, 2>(s, m2, m3, m0, m1);
    group<N, 3>(s, m3, m0, m1, m2);
    group<N, 4>(s, m0, m1, m2, m3);
    group<N, 5>(s, m1, m2, m3, m0);
    group<N, 6>(s, m2, m3, m0, m1);
    group<N, 7>(s, m3, m0, m1, m2);
    group<N, 8>(s, m0, m1, m2, m3);
    group<N, 9>(s, m1, m2, m3, m0);
    group<N, 10>(s, m2, m3, m0, m1);
    group<N, 11>(s, m3, m0, m1, m2);
    group<N, 12>(s, m0, m1, m2, m3);
    group<N, 13>(s, m1, m2, m3, m0);
    group<N, 14>(s, m2, m3, m0, m1);
    group<N, 15>(s, m3, m0, m1, m2);
    for (int n = 0; n < N; ++n) {
      s.abef[n] = _mm_add_epi32(s.abef[n], before.abef[n]);
      s.cdgh[n] = _mm_add_epi32(s.cdgh[n], before.cdgh[n]);
    }
  }
  for (int n = 0; n < N; ++n) {
    const __m128i abef = _mm_shuffle_epi32(s.abef[n], 0x1b);  // (A, B, E, F) from the low lane
    const __m128i ghcd = _mm_shuffle_epi32(s.cdgh[n], 0xb1);  // (G, H, C, D) from the low lane
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[n]), _mm_blend_epi16(abef, ghcd, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state[n] + 4), _mm_alignr_epi8(ghcd, abef, 8));
  }
}

}  // namespace

void compressShani(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks) {
  compressStreams<1>(state, data, blocks);
}

void compressShaniX2(std::uint32_t* const* state, const std::byte* const* data,
                     std::size_t blocks) {
  compressStreams<2>(state, data, blocks);
}

void compressShaniX3(std::uint32_t* const* state, const std::byte* const* data,
                     std::size_t blocks) {
  compressStreams<3>(state, data, blocks);
}

void compressShaniX4(std::uint32_t* const* state, const std::byte* const* data,
                     std::size_t blocks) {
  compressStreams<4>(state, data, blocks);
}

}  // namespace kernels::detail
