// File-system operations kept in flight on threads of their own, where the file system is slow.
//
// On a network share or a slow disk every open, look-up and read waits a round trip, and what
// bounds a run is how many of them wait at once, not the processors. On a local disk or the
// page cache the same operations come back in microseconds, and handing one to another thread
// would cost more than making it. So operations are made in line and timed, until enough of
// them have taken long; from then on, for the rest of the process, callers hand them to a
// pool of threads that grows with the work waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "platform/descriptors.hpp"

namespace plat {
class File;
}

namespace plat::io {

// The most threads the pool runs (see fds::Budget).
inline constexpr unsigned kMostThreads = fds::Budget::kMostIoThreads;

// Whether operations have been seen to wait long.
bool slow() noexcept;

// Test builds and benchmarks: judge the file system slow from the start (or fast again).
void judgeSlow(bool slow) noexcept;

// Times an operation made in line, from construction to destruction, and counts it toward the
// judgment.
class Timed {
 public:
  Timed() noexcept : start_(std::chrono::steady_clock::now()) {}
  ~Timed();
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Runs the task on one of the pool's threads, starting one more when none is free (up to
// kMostThreads, fewer where the descriptors allow fewer: fds::Budget); in order of posting, several
// at once. Where no thread can be started at all, runs it here. The caller waits for its own tasks:
// the pool only runs them.
void post(std::function<void()> task);

// Runs the task here while the file system answers at once, on the pool once it is slow.
void run(std::function<void()> task);

// Closes the file: here, or on the pool once the file system is slow, where a close waits a
// round trip too (network file systems flush at close). Only for files whose close cannot
// fail in a way that matters (those only read).
void close(File&& file);

// Calls each(i, scratch) for every i below n, on as many threads at once as pay: the
// processors while the file system is fast and there are many items, up to kMostThreads of
// the pool's while it is slow (also from the moment it is judged so, for the items left).
// Helpers start at once; the thread that made it joins in at
// finish(), after whatever it does meanwhile. Items go out in runs from a shared count, so
// that a thread that starts late or is slowed down takes fewer; each thread has its own
// scratch string.
class Spread {
 public:
  Spread(std::size_t n, std::function<void(std::size_t, std::string&)> each);
  ~Spread() { finish(); }
  Spread(const Spread&) = delete;
  Spread& operator=(const Spread&) = delete;

  void finish();

 private:
  void work();
  void help(std::size_t threads);
  // The file system has just been judged slow: more helpers for what is left.
  void grow();

  const std::size_t n_;
  const std::function<void(std::size_t, std::string&)> each_;
  std::size_t run_ = 1;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable done_;
  unsigned helpers_ = 0;  // posted and not yet finished
  std::atomic<bool> grown_{false};
};

}  // namespace plat::io
