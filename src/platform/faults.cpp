#include "platform/faults.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

namespace faults {
namespace {

struct Trap {
  std::atomic<long> calls{0};
  std::atomic<long> nth{0};  // 0: not armed
  std::atomic<int> error{0};
  std::atomic<bool> every{false};
};

std::array<Trap, static_cast<int>(Call::kCount)> gTraps;

}  // namespace

int hit(Call call) {
  Trap& t = gTraps[static_cast<int>(call)];
  const long nth = t.nth.load();
  if (nth == 0) return 0;
  const long count = t.calls.fetch_add(1) + 1;
  const bool fails = t.every.load() ? count % nth == 0 : count == nth;
  return fails ? t.error.load() : 0;
}

namespace {

void set(Call call, long nth, int error, bool every) {
  Trap& t = gTraps[static_cast<int>(call)];
  t.nth = 0;
  t.calls = 0;
  t.error = error;
  t.every = every;
  t.nth = nth;
}

}  // namespace

void arm(Call call, long nth, int error) { set(call, nth, error, false); }

void armEvery(Call call, long nth, int error) { set(call, nth, error, true); }

void disarm() {
  for (Trap& t : gTraps) t.nth = 0;
}

const char* forcedKernel() {
  static const char* const name = std::getenv("SWEEP_TEST_KERNEL");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace faults
