// ARMv8 SHA-2 kernels (the Cryptographic Extension's SHA256H, SHA256H2, SHA256SU0, SHA256SU1):
// one stream, and two or three streams interleaved. SHA256H does four rounds but each group
// of four depends on the one before, so a single stream leaves the unit idle for most of its
// latency; independent streams fill those gaps. Four streams would need more than the 32
// vector registers (nine per stream), so the interleaving stops at three.
//
// Only intrinsics and functions of internal linkage here: this file is compiled with the
// crypto extension enabled, and a shared inline function emitted from it could be the copy
// the linker keeps for every other caller.
#include <arm_neon.h>

#include "kernels/compress.hpp"

namespace kernels::detail {

namespace {

// N streams' states as SHA256H wants them: (A, B, C, D) and (E, F, G, H), A in the low lane,
// which is also their order in memory.
template <int N>
struct Streams {
  uint32x4_t abcd[N];
  uint32x4_t efgh[N];
};

KERNEL_INLINE uint32x4_t loadWords(const std::byte* p) {
  // Big-endian words to host order, each 32-bit lane on its own.
  return vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(reinterpret_cast<const std::uint8_t*>(p))));
}

// Four rounds with the message words in m, then (for all but the last four groups) m is
// replaced by the words four groups ahead: W[t+16..t+19] from W[t..t+15] held in m, m1, m2, m3.
template <int N, int Group>
KERNEL_INLINE void group(Streams<N>& s, uint32x4_t (&m)[N], const uint32x4_t (&m1)[N],
                         const uint32x4_t (&m2)[N], const uint32x4_t (&m3)[N]) {
  const uint32x4_t k = vld1q_u32(kRound + 4 * Group);
  for (int n = 0; n < N; ++n) {
    const uint32x4_t wk = vaddq_u32(m[n], k);
    // SHA256H gives the new (A, B, C, D); SHA256H2 the new (E, F, G, H) from the old ones.
    const uint32x4_t abcd = s.abcd[n];
    s.abcd[n] = vsha256hq_u32(abcd, s.efgh[n], wk);
    s.efgh[n] = vsha256h2q_u32(s.efgh[n], abcd, wk);
  }
  if constexpr (Group < 12) {
    for (int n = 0; n < N; ++n) {
      // SU0: W[t..] + sigma0(W[t+1..]); SU1 adds W[t+9..t+12] and sigma1 of the words two
      // back, the last two of which it computes itself.
      m[n] = vsha256su1q_u32(vsha256su0q_u32(m[n], m1[n]), m2[n], m3[n]);
    }
  }
}

template <int N>
KERNEL_INLINE void compressStreams(std::uint32_t* const* state, const std::byte* const* data,
                                   std::size_t blocks) {
  Streams<N> s;
  for (int n = 0; n < N; ++n) {
    s.abcd[n] = vld1q_u32(state[n]);
    s.efgh[n] = vld1q_u32(state[n] + 4);
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const Streams<N> before = s;
    uint32x4_t m0[N], m1[N], m2[N], m3[N];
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
      s.abcd[n] = vaddq_u32(s.abcd[n], before.abcd[n]);
      s.efgh[n] = vaddq_u32(s.efgh[n], before.efgh[n]);
    }
  }
  for (int n = 0; n < N; ++n) {
    vst1q_u32(state[n], s.abcd[n]);
    vst1q_u32(state[n] + 4, s.efgh[n]);
  }
}

}  // namespace

void compressArmSha2(std::uint32_t* const* state, const std::byte* const* data,
                     std::size_t blocks) {
  compressStreams<1>(state, data, blocks);
}

void compressArmSha2X2(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks) {
  compressStreams<2>(state, data, blocks);
}

void compressArmSha2X3(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks) {
  compressStreams<3>(state, data, blocks);
}

}  // namespace kernels::detail
