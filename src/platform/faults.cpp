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
};

std::array<Trap, static_cast<int>(Call::kCount)> gTraps;

}  // namespace

int hit(Call call) {
  Trap& t = gTraps[static_cast<int>(call)];
  const long nth = t.nth.load();
  if (nth == 0) return 0;
  return t.calls.fetch_add(1) + 1 == nth ? t.error.load() : 0;
}

void arm(Call call, long nth, int error) {
  Trap& t = gTraps[static_cast<int>(call)];
  t.nth = 0;
  t.calls = 0;
  t.error = error;
  t.nth = nth;
}

void disarm() {
  for (Trap& t : gTraps) t.nth = 0;
}

const char* forcedKernel() {
  static const char* const name = std::getenv("SWEEP_TEST_KERNEL");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace faults
