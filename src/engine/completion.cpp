/*
 * Holds a thread back on a mutex-guarded count, which each ended task lowers.
 */
#include "engine/completion.hpp"

namespace engine {

void CompletionCounter::add(std::int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void CompletionCounter::done() {
  std::lock_guard lock(mutex_);
  // With wake_ at 4096, the drop from 4097 notifies; drops below it stay silent.
  if (--count_ == wake_) lower_.notify_all();
}

void CompletionCounter::wait() { throttle(1, 0); }

void CompletionCounter::throttle(std::int64_t high, std::int64_t low) {
  std::unique_lock lock(mutex_);
  if (count_ < high) return;
  wake_ = low;
  lower_.wait(lock, [&] { return count_ <= low; });
  wake_ = -1;
}

}  // namespace engine
