// The 64 rounds of SHA-256 over vectors holding one message per 32-bit lane, shared by the
// AVX2 and AVX-512 kernels and the arm64 NEON kernel: each passes its instruction set's
// operations as `Ops` and includes this file into its own translation unit, compiled with its
// own flags. The loads and transposes at the end of the file are the x86 kernels' alone.
//
// Everything here has internal linkage on purpose: an inline function with external linkage,
// emitted once with AVX-512 flags and once with AVX2 flags, could leave the linker keeping the
// AVX-512 copy for the AVX2 kernel. This header belongs to the kernel files alone.
#pragma once

#if SWEEP_KERNELS_ARM
#include <arm_neon.h>
#elif defined(__GNUC__) && !defined(__clang__)
// g++ 12's AVX-512 intrinsics make their "undefined" vectors by initialising them from
// themselves, which its own uninitialised-use warnings then report (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

#include "kernels/compress.hpp"

namespace kernels::detail {
namespace {  // NOLINT(google-build-namespaces): see above

// vpternlogd's table for f(x, y, z): f applied bitwise to the three operand patterns.
constexpr int kXor3 = (0xf0 ^ 0xcc ^ 0xaa) & 0xff;
constexpr int kChoose = ((0xf0 & 0xcc) ^ (~0xf0 & 0xaa)) & 0xff;
constexpr int kMajority = ((0xf0 & 0xcc) | (0xf0 & 0xaa) | (0xcc & 0xaa)) & 0xff;

// The four sigma functions of FIPS 180-4, from an instruction set's rotate, shift and
// three-way xor.
template <class Ops>
struct Sigmas {
  using Vec = typename Ops::Vec;
  static Vec big0(Vec x) {
    return Ops::xor3(Ops::template rotr<2>(x), Ops::template rotr<13>(x),
                     Ops::template rotr<22>(x));
  }
  static Vec big1(Vec x) {
    return Ops::xor3(Ops::template rotr<6>(x), Ops::template rotr<11>(x),
                     Ops::template rotr<25>(x));
  }
  static Vec small0(Vec x) {
    return Ops::xor3(Ops::template rotr<7>(x), Ops::template rotr<18>(x), Ops::template shr<3>(x));
  }
  static Vec small1(Vec x) {
    return Ops::xor3(Ops::template rotr<17>(x), Ops::template rotr<19>(x),
                     Ops::template shr<10>(x));
  }
};

// Ops supplies: Vec; add(x, y), sub(x, y); load(p) (aligned); rotr<N>(x), shr<N>(x),
// xor3(x, y, z); choose(e, f, g) (Ch) and majority(a, b, c) (Maj).
//
// s holds a..h, w the 16 message words of the block in host order; both are updated. The
// schedule is a ring of 16: word t replaces word t - 16 once it has been used.
template <class Ops>
KERNEL_INLINE void rounds(typename Ops::Vec (&s)[8], typename Ops::Vec (&w)[16]) {
  using Vec = typename Ops::Vec;
  using Sigma = Sigmas<Ops>;
  Vec a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 64
#elif defined(__clang__)
#pragma unroll
#endif
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      w[t & 15] = Ops::add(Ops::add(w[t & 15], Sigma::small0(w[(t + 1) & 15])),
                           Ops::add(w[(t + 9) & 15], Sigma::small1(w[(t + 14) & 15])));
    }
    // Grouped for short paths from e to the next e and from a to the next a, each two
    // operations deep plus two adds: h, d and the message word are known rounds ahead. The
    // next a is T1 + T2 with T1 taken as the next e less d, one add fewer than keeping T1.
    const Vec hk = Ops::add(h, Ops::add(w[t & 15], Ops::load(kRoundSpread.k[t])));
    const Vec nextE = Ops::add(Ops::add(Ops::choose(e, f, g), Ops::add(d, hk)), Sigma::big1(e));
    const Vec nextA =
        Ops::add(Ops::add(Ops::sub(Ops::majority(a, b, c), d), nextE), Sigma::big0(a));
    h = g;
    g = f;
    f = e;
    e = nextE;
    d = c;
    c = b;
    b = a;
    a = nextA;
  }
  s[0] = Ops::add(s[0], a);
  s[1] = Ops::add(s[1], b);
  s[2] = Ops::add(s[2], c);
  s[3] = Ops::add(s[3], d);
  s[4] = Ops::add(s[4], e);
  s[5] = Ops::add(s[5], f);
  s[6] = Ops::add(s[6], g);
  s[7] = Ops::add(s[7], h);
}

#if SWEEP_KERNELS_X86

// Transposes 8 x 8 32-bit words: row i's word j becomes row j's word i. Turns eight lanes'
// state words into one vector per word (and back), and eight words of eight messages into
// one vector per word.
KERNEL_INLINE void transpose8(__m256i (&r)[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);      // words 0 1 | 4 5 of rows i, i + 1
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);  // words 2 3 | 6 7
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);  // word 0 | 4 of rows i .. i + 3
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    r[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

// Reverses the bytes of each 32-bit word: messages are big-endian.
KERNEL_INLINE __m256i byteSwap(__m256i x) {
  const __m256i swap = _mm256_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL,
                                         0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  return _mm256_shuffle_epi8(x, swap);
}

// Eight lanes of 256-bit vectors, whatever the operations: state in and out, message words in.
template <class Ops>
KERNEL_INLINE void compress8(std::uint32_t* const* state, const std::byte* const* data,
                             std::size_t blocks) {
  __m256i s[8];
  for (int i = 0; i < 8; ++i) s[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state[i]));
  transpose8(s);
  for (std::size_t b = 0; b < blocks; ++b) {
    __m256i w[16];
    for (int half = 0; half < 2; ++half) {
      __m256i r[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data[i] + 64 * b + 32 * half));
      }
      transpose8(r);
      for (int j = 0; j < 8; ++j) w[8 * half + j] = byteSwap(r[j]);
    }
    rounds<Ops>(s, w);
  }
  transpose8(s);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(state[i]), s[i]);
}

#endif  // SWEEP_KERNELS_X86

}  // namespace
}  // namespace kernels::detail
