// The lines of a check between being made and being written.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/completion.hpp"
#include "verify/base/record.hpp"

namespace verify {

// Sources handed to the engine and not yet hashed, at most.
inline constexpr std::size_t kInFlight = engine::kInFlight;
// Lines kept at most before they are written: the ones behind a long file wait for it.
constexpr std::size_t kWindow = 32768;

// Files and bytes checked so far, and how many failed: for the progress line and the totals.
struct Checked {
  std::size_t files = 0, failures = 0;
  std::uint64_t bytes = 0;
};

// The lines not yet written, in the report's order: the main thread adds them at the back and
// takes them off the front once decided; the engine's workers decide the ones whose sources
// they hashed. A line stays where it is until it is taken off, so a worker holds on to it
// while the engine has its source, and only that worker looks at it meanwhile.
class Window {
 public:
  // `keeping`: --update or --add, which count a moved file as checked; `ticking`: the main
  // thread wakes now and then to redraw the progress line.
  Window(bool keeping, bool ticking, std::chrono::milliseconds tick)
      : keeping_(keeping), ticking_(ticking), tick_(tick) {}

  // The line of a source that the engine has. Lines are made in ascending order of their
  // paths, so it is found by a binary search.
  Record& find(std::string_view path) {
    std::lock_guard lock(mutex_);
    return *std::lower_bound(lines_.begin(), lines_.end(), path,
                             [](const Record& r, std::string_view p) { return r.path < p; });
  }

  // Queues a line, undecided where its source goes to the engine; `wait` says whether the
  // main thread should wait before making more lines.
  Record& add(Record&& r, bool& wait);

  // The engine's outcome for a source.
  void decide(Record& r, Verdict v);

  // A source to hash once more.
  void again(Record& r) {
    std::lock_guard lock(mutex_);
    again_.push_back(&r);
    wake();
  }

  // With `wait`, first waits until the main thread has something to do; then hands it the
  // sources to hash once more and the decided lines at the front, in order.
  void take(bool wait, std::vector<Record*>& again, std::vector<Record>& decided);

  // Whether the engine or the window is full.
  bool full() {
    std::lock_guard lock(mutex_);
    return fullNow();
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return lines_.empty();
  }

  // While every line is made, each one that is decided is worth taking off.
  void finishing(bool on) {
    std::lock_guard lock(mutex_);
    finishing_ = on;
  }

  Checked checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  // The rest under the mutex.
  void tally(const Record& r);

  // Whether the main thread has something to do.
  bool ready() const {
    if (!again_.empty()) return true;
    const bool headKnown = lines_.empty() || lines_.front().verdict != Verdict::pending;
    if (finishing_ || lines_.size() >= kWindow) return headKnown;
    return undecided_ <= kInFlight / 2;
  }

  bool fullNow() const { return undecided_ >= kInFlight || lines_.size() >= kWindow; }

  void wake() {
    if (waiting_ && ready()) changed_.notify_one();
  }

  const bool keeping_, ticking_;
  const std::chrono::milliseconds tick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> lines_;    // not yet written, in order
  std::vector<Record*> again_;  // sources to hash once more
  std::size_t undecided_ = 0;   // lines waiting for the engine
  bool waiting_ = false;        // the main thread waits for ready()
  bool finishing_ = false;      // every line is made
  Checked checked_;
};

}  // namespace verify
