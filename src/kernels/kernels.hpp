// SHA-256 compression kernels of our own, and the streams they advance. A stream's state is
// plain data, so a file can move from one kernel to another between any two blocks: the
// engine picks the kernel by how many streams have data at that moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "digest/digest.hpp"

namespace kernels {

inline constexpr std::size_t kBlock = 64;
inline constexpr unsigned kMaxLanes = 16;  // the widest kernel's lanes

// Compresses `blocks` consecutive 64-byte blocks into each lane's state. state[i] points to
// lane i's eight working words (H0..H7, host order); data[i] to lane i's next blocks * 64
// bytes. All of the kernel's lanes take part: a caller with fewer streams than lanes fills
// the rest with a spare state and any readable data of the same length. Neither states nor
// data need any alignment.
using CompressFn = void (*)(std::uint32_t* const* state, const std::byte* const* data,
                            std::size_t blocks);

struct Kernel {
  // "scalar", "shani", "shani-x2".."x4", "avx2-x8", "avx512vl-x8", "avx512-x16"; on arm64
  // "armsha2", "armsha2-x2", "armsha2-x3", "neon-x4"; on POSIX "openssl", libcrypto's own
  // one-stream code
  std::string_view name;
  unsigned lanes;
  CompressFn compress;
};

// The kernels this CPU and OS can run, fewest lanes first; read once per run (cpuid, and
// xgetbv for the OS's support of the vector state), and each timed then on this machine.
// Empty where no SIMD or SHA kernel applies: the libcrypto / CNG path is then the faster one.
std::span<const Kernel> available();

// The kernel among available() that hashes `streams` (1 or more) streams fastest, counting
// that a kernel wider than `streams` wastes its spare lanes. A kernel narrower than `streams`
// is run several times. Null when available() is empty.
const Kernel* bestFor(unsigned streams);
// The same choice among given kernels with given speeds (GB/s summed over lanes, one per
// kernel): what bestFor() decides on this machine, for any other.
const Kernel* bestAmong(std::span<const Kernel> kernels, std::span<const double> speeds,
                        unsigned streams);

// Test builds: kernels whose names start with one of these comma-separated words count as
// absent ("shani" stands for a CPU without SHA-NI). Only before the kernels are first looked
// at: false, and nothing changed, afterwards.
bool leaveOut(std::string_view words);

// A kernel's speed as measured at the start of the run: GB/s summed over its lanes.
double speedOf(const Kernel& kernel);

// The kernel of that name among available(); null if this CPU cannot run it (or no kernel has
// that name). For tests, and for builds that force one kernel.
const Kernel* byName(std::string_view name);

// One message being hashed. Between start() and finish() a caller may also compress whole
// blocks into h itself, through any kernel's lane, while bytes % kBlock == 0; it then adds
// them to bytes.
struct Stream {
  std::array<std::uint32_t, 8> h;
  std::uint64_t bytes = 0;                // message bytes taken so far
  std::array<std::byte, kBlock> partial;  // the last bytes % 64 of them, not yet compressed
};

void start(Stream& s);
// Takes bytes through a one-lane kernel (bestFor(1)); whole blocks are compressed straight
// from `bytes`. A wider kernel works too, its other lanes hashing the same bytes for nothing.
void update(Stream& s, std::span<const std::byte> bytes, const Kernel& one);
// Pads, compresses the last block or two with `one`, and returns the digest. The stream is
// spent: start() it again for the next message.
Digest finish(Stream& s, const Kernel& one);

}  // namespace kernels
