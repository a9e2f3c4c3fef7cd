// Each kernel's speed summed over its lanes on cache-resident data, beside libcrypto's (CNG's)
// one stream through the digest facade; then, for 1 to 16 streams, the kernel that hashes them
// fastest by these figures, and the one bestFor() picks. The figures in dispatch.cpp come from
// here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "kernels/kernels.hpp"

namespace {

constexpr std::size_t kPerLane = 64 << 10;  // bytes per lane per call: fits in L2 for 16 lanes
constexpr double kMinSeconds = 0.2;
constexpr int kRuns = 5;

using Clock = std::chrono::steady_clock;

// GB/s of `bytes` hashed by each call of `work`: the best of kRuns runs of at least
// kMinSeconds each, as other load only ever slows a run down.
double gbps(std::size_t bytes, const std::function<void()>& work) {
  work();  // warm caches and clocks
  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
      work();
      ++calls;
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < kMinSeconds);
    best = std::max(best, static_cast<double>(bytes * calls) / seconds / 1e9);
  }
  return best;
}

struct Figure {
  const kernels::Kernel* kernel;
  double whole;  // GB/s summed over lanes, kPerLane bytes per lane per call
  double block;  // the same, one block per call
};

Figure measure(const kernels::Kernel& k, std::mt19937& rng) {
  std::vector<std::vector<std::byte>> buffers(k.lanes, std::vector<std::byte>(kPerLane));
  for (auto& b : buffers) {
    for (auto& x : b) x = static_cast<std::byte>(rng());
  }
  std::vector<std::array<std::uint32_t, 8>> states(k.lanes);
  std::vector<std::uint32_t*> statePointers;
  std::vector<const std::byte*> data;
  for (unsigned i = 0; i < k.lanes; ++i) {
    statePointers.push_back(states[i].data());
    data.push_back(buffers[i].data());
  }
  const std::size_t blocks = kPerLane / kernels::kBlock;
  Figure f{&k, 0, 0};
  f.whole =
      gbps(k.lanes * kPerLane, [&] { k.compress(statePointers.data(), data.data(), blocks); });
  f.block = gbps(k.lanes * kPerLane, [&] {
    std::vector<const std::byte*> at = data;
    for (std::size_t b = 0; b < blocks; ++b) {
      k.compress(statePointers.data(), at.data(), 1);
      for (auto& p : at) p += kernels::kBlock;
    }
  });
  return f;
}

// Summed GB/s of `streams` real streams through a kernel of `lanes` lanes whose lanes together
// reach `speed`: a call costs the same however many lanes hold a stream.
double forStreams(double speed, unsigned lanes, unsigned streams) {
  const unsigned calls = (streams + lanes - 1) / lanes;
  return speed * streams / (static_cast<double>(calls) * lanes);
}

}  // namespace

int main() {
  std::mt19937 rng(7);
  std::vector<std::byte> one(kPerLane);
  for (auto& x : one) x = static_cast<std::byte>(rng());
  Sha256 facade;
  const double library = gbps(kPerLane, [&] { facade.update(one); });
  (void)facade.finish();

  std::printf("%-14s %5s %14s %14s\n", "kernel", "lanes", "GB/s (64 KiB)", "GB/s (1 block)");
  std::printf("%-14s %5u %14.2f %14s\n", "libcrypto/CNG", 1u, library, "-");
  std::vector<Figure> figures;
  for (const auto& k : kernels::available()) {
    figures.push_back(measure(k, rng));
    const Figure& f = figures.back();
    std::printf("%-14s %5u %14.2f %14.2f\n", std::string(k.name).c_str(), k.lanes, f.whole,
                f.block);
  }
  if (figures.empty()) {
    std::printf("no kernel for this CPU: the program uses libcrypto / CNG\n");
    return 0;
  }

  std::printf("\n%7s  %-14s %8s  %-14s %8s\n", "streams", "fastest", "GB/s", "bestFor()", "GB/s");
  for (unsigned streams = 1; streams <= kernels::kMaxLanes; ++streams) {
    const Figure* fastest = nullptr;
    double top = 0;
    for (const Figure& f : figures) {
      const double speed = forStreams(f.whole, f.kernel->lanes, streams);
      if (speed > top) {
        top = speed;
        fastest = &f;
      }
    }
    const kernels::Kernel* chosen = kernels::bestFor(streams);
    const auto picked = std::find_if(figures.begin(), figures.end(),
                                     [&](const Figure& f) { return f.kernel == chosen; });
    std::printf("%7u  %-14s %8.2f  %-14s %8.2f%s\n", streams,
                std::string(fastest->kernel->name).c_str(), top, std::string(chosen->name).c_str(),
                forStreams(picked->whole, chosen->lanes, streams),
                chosen == fastest->kernel ? "" : "  (differs)");
  }
}
