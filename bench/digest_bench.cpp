// The digest facade alone, fed in chunks of several sizes: what it costs per read, to pick the
// read buffer by numbers.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "digest/digest.hpp"

namespace {

void chunked(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kMessage = 64 << 20;  // bytes hashed per iteration
  std::vector<std::byte> buffer(chunk, std::byte{0x5a});
  Sha256 h;
  for (auto _ : state) {
    for (std::size_t done = 0; done < kMessage; done += chunk) h.update(buffer);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(chunked)->RangeMultiplier(4)->Range(4 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

// Starting a new message: matters for many small files.
void smallMessages(benchmark::State& state) {
  std::vector<std::byte> buffer(1024, std::byte{0x5a});
  Sha256 h;
  for (auto _ : state) {
    h.update(buffer);
    benchmark::DoNotOptimize(h.finish());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(smallMessages);

}  // namespace

BENCHMARK_MAIN();
