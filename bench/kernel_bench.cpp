// Each kernel's speed summed over its lanes on cache-resident data, beside libcrypto's (CNG's)
// one stream through the digest facade, and the figures the dispatch measured for itself at the
// start; then, for 1 to 16 streams, the kernel that hashes them fastest by these figures, and
// the one bestFor() picks by its own.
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

constexpr double kWindow = 0.05;  // seconds per timed window
constexpr int kRounds = 30;

using Clock = std::chrono::steady_clock;

// One thing to time: `work` hashes `bytes` per call. Its figure is the best GB/s of all its
// windows, as other load only ever slows a window down; the windows of all measurements take
// turns, so a busy spell on the machine hurts them all alike.
struct Measurement {
  std::size_t bytes;
  std::function<void()> work;
  double best = 0;
};

void runAll(std::vector<Measurement>& all) {
  for (auto& m : all) m.work();  // warm caches and clocks
  for (int round = 0; round < kRounds; ++round) {
    for (auto& m : all) {
      std::size_t calls = 0;
      const auto start = Clock::now();
      double seconds = 0;
      do {
        m.work();
        ++calls;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
      } while (seconds < kWindow);
      m.best = std::max(m.best, static_cast<double>(m.bytes * calls) / seconds / 1e9);
    }
  }
}

// A kernel's lanes, each with its own data and state.
struct Lanes {
  Lanes(const kernels::Kernel& k, std::size_t perLane, std::mt19937& rng)
      : buffers(k.lanes, std::vector<std::byte>(perLane)), states(k.lanes) {
    for (unsigned i = 0; i < k.lanes; ++i) {
      for (auto& x : buffers[i]) x = static_cast<std::byte>(rng());
      statePointers.push_back(states[i].data());
      data.push_back(buffers[i].data());
    }
  }
  std::vector<std::vector<std::byte>> buffers;
  std::vector<std::array<std::uint32_t, 8>> states;
  std::vector<std::uint32_t*> statePointers;
  std::vector<const std::byte*> data;
};

// Summed GB/s of `streams` real streams through a kernel of `lanes` lanes whose lanes together
// reach `speed`: a call costs the same however many lanes hold a stream.
double forStreams(double speed, unsigned lanes, unsigned streams) {
  const unsigned calls = (streams + lanes - 1) / lanes;
  return speed * streams / (static_cast<double>(calls) * lanes);
}

}  // namespace

// "--widest": just the name and summed GB/s of the kernel that serves full lanes, for
// bench/run.py.
int widest() {
  const kernels::Kernel* k = kernels::bestFor(kernels::kMaxLanes);
  if (k == nullptr) return 0;
  std::mt19937 rng(7);
  Lanes l(*k, 256 << 10, rng);
  std::vector<Measurement> m{{k->lanes * l.buffers[0].size(), [&] {
                                k->compress(l.statePointers.data(), l.data.data(),
                                            l.buffers[0].size() / kernels::kBlock);
                              }}};
  runAll(m);
  std::printf("%s %.3f\n", std::string(k->name).c_str(), m[0].best);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--widest") return widest();
  // Bytes per lane per call (KiB, first argument): 64 KiB for the figures in dispatch.cpp.
  const std::size_t perLane = (argc > 1 ? std::stoul(argv[1]) : 64) << 10;
  // The first call times every kernel: what that costs a run that has something to hash.
  const auto before = Clock::now();
  const auto all = kernels::available();
  const double calibration = std::chrono::duration<double>(Clock::now() - before).count();
  std::mt19937 rng(7);
  std::vector<std::byte> one(perLane);
  for (auto& x : one) x = static_cast<std::byte>(rng());
  Sha256 facade;
  std::vector<Lanes> lanes;
  lanes.reserve(all.size());
  for (const auto& k : all) lanes.emplace_back(k, perLane, rng);

  // [0]: the facade; then per kernel, all of each lane's bytes per call, and one block per call.
  std::vector<Measurement> m;
  m.push_back({perLane, [&] { facade.update(one); }});
  const std::size_t blocks = perLane / kernels::kBlock;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const kernels::Kernel& k = all[i];
    Lanes& l = lanes[i];
    m.push_back({k.lanes * perLane,
                 [&k, &l, blocks] { k.compress(l.statePointers.data(), l.data.data(), blocks); }});
    m.push_back({k.lanes * perLane, [&k, &l, blocks] {
                   std::vector<const std::byte*> at = l.data;
                   for (std::size_t b = 0; b < blocks; ++b) {
                     k.compress(l.statePointers.data(), at.data(), 1);
                     for (auto& p : at) p += kernels::kBlock;
                   }
                 }});
  }
  runAll(m);
  (void)facade.finish();

  std::printf("the run's own timing of the kernels took %.2f ms\n", calibration * 1e3);
  std::printf("%zu KiB per lane, GB/s summed over lanes\n", perLane >> 10);
  std::printf("%-14s %5s %14s %14s %16s\n", "kernel", "lanes", "whole calls", "1-block calls",
              "run's own timing");
  std::printf("%-14s %5u %14.2f %14s %16s\n", "libcrypto/CNG", 1u, m[0].best, "-", "-");
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::printf("%-14s %5u %14.2f %14.2f %16.2f\n", std::string(all[i].name).c_str(), all[i].lanes,
                m[1 + 2 * i].best, m[2 + 2 * i].best, kernels::speedOf(all[i]));
  }
  if (all.empty()) {
    std::printf("no kernel for this CPU: the program uses libcrypto / CNG\n");
    return 0;
  }
  const auto speedOf = [&](const kernels::Kernel* k) { return m[1 + 2 * (k - all.data())].best; };

  std::printf("\n%7s  %-14s %8s  %-14s %8s\n", "streams", "fastest", "GB/s", "bestFor()", "GB/s");
  for (unsigned streams = 1; streams <= kernels::kMaxLanes; ++streams) {
    const kernels::Kernel* fastest = nullptr;
    double top = 0;
    for (const auto& k : all) {
      const double speed = forStreams(speedOf(&k), k.lanes, streams);
      if (speed > top) {
        top = speed;
        fastest = &k;
      }
    }
    const kernels::Kernel* chosen = kernels::bestFor(streams);
    std::printf("%7u  %-14s %8.2f  %-14s %8.2f%s\n", streams, std::string(fastest->name).c_str(),
                top, std::string(chosen->name).c_str(),
                forStreams(speedOf(chosen), chosen->lanes, streams),
                chosen == fastest ? "" : "  (differs)");
  }
}
