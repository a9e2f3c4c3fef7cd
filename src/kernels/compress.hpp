// The compression functions behind the kernels: one file per instruction set, each compiled
// with that set's flags, all with CompressFn's signature. Only dispatch.cpp names them; it
// calls one only after cpuid and xgetbv (x86) or the kernel's hardware capabilities (arm64)
// have said the CPU and the OS can run it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#define KERNEL_INLINE __forceinline
#else
#define KERNEL_INLINE inline __attribute__((always_inline))
#endif

namespace kernels::detail {

// Round constants: the first 32 bits of the fractional parts of the cube roots of the first 64
// primes (FIPS 180-4, 4.2.2).
inline constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// kRound with each constant repeated across 16 lanes, for the vector kernels to add straight
// from memory. Defined in scalar.cpp, out of sight of those kernels on purpose: a compiler that
// sees the values builds each constant in a general register and broadcasts it, two more
// instructions per round on the vector units.
struct SpreadRound {
  alignas(64) std::uint32_t k[64][16];
};
extern const SpreadRound kRoundSpread;

void compressScalar(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);

#if SWEEP_KERNELS_OPENSSL
// Whether libcrypto is there to lend its compression; only then may compressOpenssl be called.
bool opensslLoads();
void compressOpenssl(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
#endif

#if SWEEP_KERNELS_X86
void compressShani(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressShaniX2(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressShaniX3(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressShaniX4(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressAvx2x8(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressAvx512vlX8(std::uint32_t* const* state, const std::byte* const* data,
                        std::size_t blocks);
void compressAvx512x16(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks);
#endif

#if SWEEP_KERNELS_ARM
void compressArmSha2(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
void compressArmSha2X2(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks);
void compressArmSha2X3(std::uint32_t* const* state, const std::byte* const* data,
                       std::size_t blocks);
void compressNeonX4(std::uint32_t* const* state, const std::byte* const* data, std::size_t blocks);
#endif

}  // namespace kernels::detail
