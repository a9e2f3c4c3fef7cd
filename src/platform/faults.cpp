#include "platform/faults.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace faults {
namespace {

struct Trap {
  std::atomic<long> calls{0};
  std::atomic<long> nth{0};  // 0: not armed
  std::atomic<int> error{0};
  std::atomic<bool> every{false};
  std::atomic<void (*)()> change{nullptr};  // instead of an error
};

std::array<Trap, static_cast<int>(Call::kCount)> gTraps;

// Every sync, armed or not; told at exit where asked for.
std::atomic<long> gSyncs{0};
struct SyncCount {
  ~SyncCount() {
    if (std::getenv("SWEEP_TEST_SYNCS") != nullptr)
      std::fprintf(stderr, "syncs: %ld\n", gSyncs.load());
  }
} gSyncCount;

// A run under Wine may be ended by Wine's own start-up before the program runs a line (rarely,
// under load), which a test cannot tell from a status of the program's own where nothing is
// printed: the file named by SWEEP_TEST_STARTED gets a byte as the program starts.
struct Started {
  Started() {
    const char* path = std::getenv("SWEEP_TEST_STARTED");
    if (path == nullptr) return;
    if (std::FILE* f = std::fopen(path, "ab")) {
      std::fputc('1', f);
      std::fclose(f);
    }
  }
} gStarted;

long failedSync() {
  static const long nth = [] {
    const char* text = std::getenv("SWEEP_TEST_FAIL_SYNC");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  return nth;
}

#ifdef _WIN32
constexpr int kDiskError = 29;  // ERROR_WRITE_FAULT
#else
constexpr int kDiskError = EIO;
#endif

void set(Call call, long nth, int error, bool every, void (*change)()) {
  Trap& t = gTraps[static_cast<int>(call)];
  t.nth = 0;
  t.calls = 0;
  t.error = error;
  t.every = every;
  t.change = change;
  t.nth = nth;
}

}  // namespace

int hit(Call call) {
  if (call == Call::sync) {
    const long count = gSyncs.fetch_add(1) + 1;
    if (count == failedSync()) return kDiskError;
  }
  Trap& t = gTraps[static_cast<int>(call)];
  const long nth = t.nth.load();
  if (nth == 0) return 0;
  const long count = t.calls.fetch_add(1) + 1;
  const bool fails = t.every.load() ? count % nth == 0 : count == nth;
  if (!fails) return 0;
  if (auto change = t.change.load()) {
    change();
    return 0;
  }
  return t.error.load();
}

void arm(Call call, long nth, int error) { set(call, nth, error, false, nullptr); }

void armEvery(Call call, long nth, int error) { set(call, nth, error, true, nullptr); }

void armChange(Call call, long nth, void (*change)()) { set(call, nth, 0, false, change); }

void disarm() {
  for (Trap& t : gTraps) t.nth = 0;
}

bool slowFromStart() { return std::getenv("SWEEP_TEST_SLOW") != nullptr; }

void slowOpen() {
  static const long ms = [] {
    const char* text = std::getenv("SWEEP_TEST_OPEN_DELAY_MS");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

unsigned processors() {
  static const unsigned n = [] {
    const char* text = std::getenv("SWEEP_TEST_PROCESSORS");
    const long v = text != nullptr ? std::atol(text) : 0L;
    return v > 0 ? static_cast<unsigned>(v) : 0u;
  }();
  return n;
}

const char* leftOutKernels() {
  static const char* const names = std::getenv("SWEEP_TEST_NO_KERNELS");
  return names != nullptr && *names != '\0' ? names : nullptr;
}

const char* forcedKernel() {
  static const char* const name = std::getenv("SWEEP_TEST_KERNEL");
  return name != nullptr && *name != '\0' ? name : nullptr;
}

}  // namespace faults
