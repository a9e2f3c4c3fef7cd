// Counting files handed to the engine until they reach their sink, and holding back the thread
// that hands them over while too many wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace engine {

// Files handed to the engine and not yet hashed, at most, where the caller holds them back:
// enough to keep every lane busy, few enough that their names cost little in the engine's
// queue. Topped up by halves, so that the thread that hands them over wakes once per
// thousands of files.
inline constexpr std::int64_t kInFlight = 8192;

// Counts started tasks that have not ended yet.
class CompletionCounter {
 public:
  void add(std::int64_t n);
  void done();  // takes one off
  void wait();  // until zero
  // When `high` or more are left, waits until at most `low` are; one thread at a time.
  void throttle(std::int64_t high, std::int64_t low);
  // Counts one more task, first waiting while kInFlight are left until half of them are.
  void admit() {
    throttle(kInFlight, kInFlight / 2);
    add(1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable lower_;
  std::int64_t count_ = 0;
  std::int64_t wake_ = -1;  // the count a waiting thread waits for
};

}  // namespace engine
