// Which kernels this CPU and OS can run, read once per run, and which of them to use for a
// given number of streams, by their speeds measured on this machine. Nothing here reads the
// environment or the command line: a test build says through leaveOut() what to act without.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>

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
  bool openssl = false;   // libcrypto is there to lend its one-stream code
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

// Every kernel the CPU can run. How fast each one is differs more between CPUs than any table
// could keep up with (interleaving three or four SHA-NI streams pays on AMD Zen 4, not on the
// Xeons seen; the 16-lane kernel gives 5 GB/s on Zen 5 and 3.3 on Zen 4), so each is timed on
// the machine at hand the first time a run needs one: about a millisecond for all of them,
// paid once per run and only by a run that has something to hash.
struct Candidate {
  Kernel kernel;
  bool Cpu::*needs;  // null: the portable kernel
};

constexpr Candidate kCandidates[] = {
    {{"scalar", 1, detail::compressScalar}, nullptr},
#if SWEEP_KERNELS_OPENSSL
    {{"openssl", 1, detail::compressOpenssl}, &Cpu::openssl},
#endif
#if SWEEP_KERNELS_X86
    {{"shani", 1, detail::compressShani}, &Cpu::sha},
    {{"shani-x2", 2, detail::compressShaniX2}, &Cpu::sha},
    {{"shani-x3", 3, detail::compressShaniX3}, &Cpu::sha},
    {{"shani-x4", 4, detail::compressShaniX4}, &Cpu::sha},
    {{"avx2-x8", 8, detail::compressAvx2x8}, &Cpu::avx2},
    {{"avx512vl-x8", 8, detail::compressAvx512vlX8}, &Cpu::avx512vl},
    {{"avx512-x16", 16, detail::compressAvx512x16}, &Cpu::avx512bw},
#endif
#if SWEEP_KERNELS_ARM
    // arm64, timed like the others. Not yet measured on hardware here (emulation gives
    // correctness only): two or three interleaved SHA-2 streams should pay where SHA256H's
    // latency exceeds its issue interval, as SHA-NI's do on x86; neon-x4 serves cores
    // without SHA-2 (Cortex-A72), where it should beat the scalar kernel from 3 streams.
    {{"armsha2", 1, detail::compressArmSha2}, &Cpu::armSha2},
    {{"armsha2-x2", 2, detail::compressArmSha2X2}, &Cpu::armSha2},
    {{"armsha2-x3", 3, detail::compressArmSha2X3}, &Cpu::armSha2},
    {{"neon-x4", 4, detail::compressNeonX4}, &Cpu::neon},
#endif
};
constexpr std::size_t kCount = std::size(kCandidates);

struct Table {
  std::array<Kernel, kCount> kernels{};
  std::array<double, kCount> speeds{};  // GB/s summed over all lanes
  std::size_t count = 0;
};

// GB/s summed over the kernel's lanes on a few blocks per lane that sit in the L1 cache: the
// best of several short windows, since a window can only be slowed down by something else.
double timeKernel(const Kernel& k) {
  constexpr std::size_t kBlocks = 8;
  constexpr int kWindows = 3;
  constexpr auto kWindow = std::chrono::microseconds(20);
  alignas(64) static std::byte data[kMaxLanes][kBlocks * kBlock];  // zeros hash as well as any
  std::uint32_t h[kMaxLanes][8] = {};
  std::uint32_t* states[kMaxLanes];
  const std::byte* blocks[kMaxLanes];
  for (unsigned i = 0; i < kMaxLanes; ++i) {
    states[i] = h[i];
    blocks[i] = data[i];
  }
  using Clock = std::chrono::steady_clock;
  k.compress(states, blocks, kBlocks);  // code and data into the caches
  double best = 0;
  for (int w = 0; w < kWindows; ++w) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> took{};
    do {
      k.compress(states, blocks, kBlocks);
      ++calls;
      took = Clock::now() - start;
    } while (took < kWindow);
    best = std::max(best, static_cast<double>(calls * kBlocks * kBlock * k.lanes) / took.count());
  }
  return best / 1e9;
}

std::string& leftOut() {
  static std::string words;
  return words;
}

bool isLeftOut(std::string_view name) {
  std::string_view words = leftOut();
  while (!words.empty()) {
    const std::size_t comma = words.find(',');
    const std::string_view word = words.substr(0, comma);
    if (!word.empty() && name.starts_with(word)) return true;
    words = comma == std::string_view::npos ? std::string_view() : words.substr(comma + 1);
  }
  return false;
}

Table build(Cpu cpu) {
  Table t;
  bool ours = false;  // a SIMD or SHA kernel of our own
#if SWEEP_KERNELS_OPENSSL
  cpu.openssl = detail::opensslLoads();
#endif
  for (const Candidate& c : kCandidates) {
    if (c.needs != nullptr && !(cpu.*c.needs)) continue;
    if (isLeftOut(c.kernel.name)) continue;
    t.kernels[t.count] = c.kernel;
    ++t.count;
    ours = ours || (c.needs != nullptr && c.needs != &Cpu::openssl);
  }
  // Without a kernel of ours that hashes several streams or uses the SHA instructions, the
  // portable kernel is slower than libcrypto / CNG: then use none, and the facade hashes.
  if (!ours) t.count = 0;
  // Two passes over all of them, the better figure kept: a moment of other load on the
  // machine then rarely decides which kernel a run uses.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < t.count; ++i)
      t.speeds[i] = std::max(t.speeds[i], timeKernel(t.kernels[i]));
  }
  return t;
}

std::atomic<bool> gBuilt{false};

const Table& table() {
  static const Table t = [] {
    gBuilt = true;
    return build(readCpu());
  }();
  return t;
}

}  // namespace

std::span<const Kernel> available() {
  const Table& t = table();
  return {t.kernels.data(), t.count};
}

bool leaveOut(std::string_view words) {
  if (gBuilt) return false;
  leftOut() = words;
  table();
  return true;
}

const Kernel* bestAmong(std::span<const Kernel> kernels, std::span<const double> speeds,
                        unsigned streams) {
  if (streams == 0) streams = 1;
  const Kernel* best = nullptr;
  double bestSpeed = 0;
  for (std::size_t i = 0; i < kernels.size() && i < speeds.size(); ++i) {
    // `streams` streams take ceil(streams / lanes) calls, each costing what all lanes cost.
    const unsigned lanes = kernels[i].lanes;
    const unsigned calls = (streams + lanes - 1) / lanes;
    const double speed = speeds[i] * streams / (static_cast<double>(calls) * lanes);
    if (speed > bestSpeed) {
      best = &kernels[i];
      bestSpeed = speed;
    }
  }
  return best;
}

const Kernel* bestFor(unsigned streams) {
  const Table& t = table();
  return bestAmong({t.kernels.data(), t.count}, {t.speeds.data(), t.count}, streams);
}

double speedOf(const Kernel& kernel) {
  const Table& t = table();
  for (std::size_t i = 0; i < t.count; ++i)
    if (&t.kernels[i] == &kernel) return t.speeds[i];
  return 0;
}

const Kernel* byName(std::string_view name) {
  for (const Kernel& k : available()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

}  // namespace kernels
