// Which kernels this CPU and OS can run, read once per run, and which of them to use for a
// given number of streams. Nothing here reads the environment or the command line: the same
// machine always gets the same kernels.
#include <array>

#include "kernels/compress.hpp"
#include "kernels/kernels.hpp"

#if SWEEP_KERNELS_X86
#if defined(_MSC_VER) && !defined(__clang__)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#include <immintrin.h>
#endif
#endif

#if SWEEP_KERNELS_ARM
#include <sys/auxv.h>
#endif

namespace kernels {

namespace {

// What the kernels need, each already combined with the OS's support of the registers.
struct Cpu {
  bool sha = false;       // SHA-NI with SSSE3 and SSE4.1
  bool avx2 = false;      // and the OS saves YMM state
  bool avx512vl = false;  // AVX-512F and VL, and the OS saves opmask and ZMM state
  bool avx512bw = false;  // AVX-512F and BW, same OS support
#if SWEEP_KERNELS_ARM
  bool armSha2 = false;  // the ARMv8 SHA-2 instructions (SHA256H, H2, SU0, SU1)
  bool neon = false;     // Advanced SIMD
#endif
};

#if SWEEP_KERNELS_X86

struct Registers {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Registers cpuid(unsigned leaf) {
  Registers r;
#if defined(_MSC_VER) && !defined(__clang__)
  int out[4];
  __cpuid(out, 0);
  if (static_cast<unsigned>(out[0]) < leaf) return r;
  __cpuidex(out, static_cast<int>(leaf), 0);
  r = {static_cast<unsigned>(out[0]), static_cast<unsigned>(out[1]), static_cast<unsigned>(out[2]),
       static_cast<unsigned>(out[3])};
#else
  // Zero (all features absent) when the CPU has no such leaf.
  __get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx);
#endif
  return r;
}

// XCR0: which register states the OS saves on a context switch. Only called when cpuid says
// the OS has enabled xgetbv (OSXSAVE).
#if defined(__GNUC__) || defined(__clang__)
__attribute__((target("xsave")))
#endif
std::uint64_t
enabledStates() {
  return _xgetbv(0);
}

bool bit(unsigned word, int n) { return (word >> n & 1) != 0; }

Cpu readCpu() {
  const Registers one = cpuid(1);
  const Registers seven = cpuid(7);
  const bool osxsave = bit(one.ecx, 27);
  const std::uint64_t xcr0 = osxsave ? enabledStates() : 0;
  const bool ymmSaved = (xcr0 & 0x6) == 0x6;    // SSE and AVX state
  const bool zmmSaved = (xcr0 & 0xe6) == 0xe6;  // and opmask, ZMM 0-15 high halves, ZMM 16-31
  Cpu cpu;
  cpu.sha = bit(seven.ebx, 29) && bit(one.ecx, 9) && bit(one.ecx, 19);
  cpu.avx2 = bit(one.ecx, 28) && bit(seven.ebx, 5) && ymmSaved;
  const bool avx512f = cpu.avx2 && bit(seven.ebx, 16) && zmmSaved;
  cpu.avx512vl = avx512f && bit(seven.ebx, 31);
  cpu.avx512bw = avx512f && bit(seven.ebx, 30);
  return cpu;
}

#elif SWEEP_KERNELS_ARM

// Linux tells user space what the CPU has, and what the kernel lets it use, in the hardware
// capability bits of the auxiliary vector.
Cpu readCpu() {
  const unsigned long hwcap = getauxval(AT_HWCAP);
  Cpu cpu;
  cpu.neon = (hwcap & HWCAP_ASIMD) != 0;
  cpu.armSha2 = cpu.neon && (hwcap & HWCAP_SHA2) != 0;
  return cpu;
}

#else

Cpu readCpu() { return {}; }

#endif

// Summed GB/s over all lanes, measured with bench/kernel_bench (64 KiB per lane, whole calls)
// on a 2-core AMD EPYC (Zen 5) VM, g++ 12 -O3; libcrypto's one stream ran at 1.70 there. Only
// the ratios matter: they decide when a wide kernel's half-empty lanes still beat a narrow
// kernel run several times. With all kernels present that gives
//   1 stream: shani; 2-6: shani-x2; 7-8: avx512vl-x8; 9-16: avx512-x16.
// Where some are missing the same ratios still hold up: with AVX2 alone, scalar for 1-2
// streams and avx2-x8 from 3; with AVX-512 but no SHA-NI, scalar for 1, avx512vl-x8 for 2-8
// and avx512-x16 beyond.
struct Candidate {
  Kernel kernel;
  double speed;
  bool Cpu::*needs;  // null: the portable kernel
};

constexpr Candidate kCandidates[] = {
    {{"scalar", 1, detail::compressScalar}, 0.44, nullptr},
#if SWEEP_KERNELS_X86
    {{"shani", 1, detail::compressShani}, 1.70, &Cpu::sha},
    {{"shani-x2", 2, detail::compressShaniX2}, 2.47, &Cpu::sha},
    {{"avx2-x8", 8, detail::compressAvx2x8}, 1.53, &Cpu::avx2},
    {{"avx512vl-x8", 8, detail::compressAvx512vlX8}, 2.98, &Cpu::avx512vl},
    {{"avx512-x16", 16, detail::compressAvx512x16}, 5.07, &Cpu::avx512bw},
#endif
#if SWEEP_KERNELS_ARM
    // arm64: estimates, not measured on hardware yet (emulation gives correctness only), on
    // the scale above with scalar at 0.44: SHA256H about six times the scalar kernel, two
    // and three interleaved streams 1.5 and 1.6 times one (as SHA-NI's two on x86), four
    // NEON lanes about twice the scalar kernel. That gives, with SHA-2, armsha2 for 1 stream,
    // armsha2-x2 for 2 and 4, armsha2-x3 for 3 and 5-6; without it, scalar for 1-2 and
    // neon-x4 from 3. Replace with bench/kernel_bench's figures from an arm64 machine.
    {{"armsha2", 1, detail::compressArmSha2}, 2.60, &Cpu::armSha2},
    {{"armsha2-x2", 2, detail::compressArmSha2X2}, 3.90, &Cpu::armSha2},
    {{"armsha2-x3", 3, detail::compressArmSha2X3}, 4.20, &Cpu::armSha2},
    {{"neon-x4", 4, detail::compressNeonX4}, 0.80, &Cpu::neon},
#endif
};
constexpr std::size_t kCount = std::size(kCandidates);

struct Table {
  std::array<Kernel, kCount> kernels{};
  std::array<double, kCount> speeds{};
  std::size_t count = 0;
};

Table build(const Cpu& cpu) {
  Table t;
  for (const Candidate& c : kCandidates) {
    if (c.needs != nullptr && !(cpu.*c.needs)) continue;
    t.kernels[t.count] = c.kernel;
    t.speeds[t.count] = c.speed;
    ++t.count;
  }
  // The portable kernel alone is slower than libcrypto's: then use none.
  if (t.count == 1) t.count = 0;
  return t;
}

const Table& table() {
  static const Table t = build(readCpu());
  return t;
}

}  // namespace

std::span<const Kernel> available() {
  const Table& t = table();
  return {t.kernels.data(), t.count};
}

const Kernel* bestFor(unsigned streams) {
  if (streams == 0) streams = 1;
  const Table& t = table();
  const Kernel* best = nullptr;
  double bestSpeed = 0;
  for (std::size_t i = 0; i < t.count; ++i) {
    // `streams` streams take ceil(streams / lanes) calls, each costing what all lanes cost.
    const unsigned lanes = t.kernels[i].lanes;
    const unsigned calls = (streams + lanes - 1) / lanes;
    const double speed = t.speeds[i] * streams / (static_cast<double>(calls) * lanes);
    if (speed > bestSpeed) {
      best = &t.kernels[i];
      bestSpeed = speed;
    }
  }
  return best;
}

const Kernel* byName(std::string_view name) {
  for (const Kernel& k : available()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace kernels
