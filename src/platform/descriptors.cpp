#include "platform/descriptors.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat::fds {

namespace {

// A wait that sees none of ours closed for this long gives up: every holder waits as well. A
// worker closes a file every few milliseconds even on a slow disk; only a deadlock is silent
// so long.
constexpr auto kStall = std::chrono::seconds(2);

std::mutex gMutex;
std::condition_variable gClosed;
std::atomic<long> gOpen{0};
std::atomic<std::uint64_t> gCloses{0};
std::atomic<unsigned> gWaiting{0};
std::atomic<Exhausted> gHandler{nullptr};

Budget& made(bool raise) {
  static Budget b = measure(raise);
  return b;
}

}  // namespace

std::size_t Budget::usable() const {
  const std::size_t kept = taken + kReserve;
  return limit > kept ? limit - kept : 0;
}

unsigned Budget::ioThreads() const {
  const std::size_t quarter = usable() / 4;
  return static_cast<unsigned>(
      std::clamp<std::size_t>(quarter / (kPerThread + 1), 1, kMostIoThreads));
}

unsigned Budget::ahead() const { return ioThreads(); }

std::size_t Budget::forWorkers() const {
  const std::size_t io = ioThreads() * kPerThread + ahead();
  return usable() > io ? usable() - io : 0;
}

const Budget& budget() { return made(false); }

void raiseLimit() { made(true); }

void opened() noexcept { gOpen.fetch_add(1, std::memory_order_relaxed); }

void closed() noexcept {
  gOpen.fetch_sub(1, std::memory_order_relaxed);
  gCloses.fetch_add(1);
  if (gWaiting.load() == 0) return;
  // Under the lock, so that a waiter between its look at the count and its wait hears it.
  std::lock_guard lock(gMutex);
  gClosed.notify_all();
}

std::uint64_t closes() noexcept { return gCloses.load(); }

bool awaitClose(std::uint64_t seen) {
  std::unique_lock lock(gMutex);
  gWaiting.fetch_add(1);
  bool again = true;
  while (gCloses.load() == seen) {
    if (gOpen.load(std::memory_order_relaxed) <= 0 ||
        !gClosed.wait_for(lock, kStall, [seen] { return gCloses.load() != seen; })) {
      again = false;
      break;
    }
  }
  gWaiting.fetch_sub(1);
  return again;
}

void onExhausted(Exhausted handler) { gHandler.store(handler); }

void gaveUp(std::string_view path, std::error_code cause) {
  if (Exhausted h = gHandler.load()) h(path, cause);
}

}  // namespace plat::fds
