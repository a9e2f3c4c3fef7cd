#include "platform/iopool.hpp"

#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace plat::io {

namespace {

// A local open or look-up takes a few microseconds, a read that misses the cache of a local
// SSD a few tens to a hundred or two; a round trip to a file server 0.2-2 ms (a NAS on the
// same switch to a cloud drive), to a spinning disk several milliseconds.
constexpr auto kLong = std::chrono::microseconds(200);
// Long operations count up, short ones down: a thread descheduled for a moment on a busy
// machine, or a few names read from disk, do not make a local file system slow.
constexpr int kSlowScore = 16;

std::atomic<int> gScore{0};
std::atomic<bool> gSlow{faults::slowFromStart()};

class Pool {
 public:
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(std::function<void()> task) {
    std::function<void()> here;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      // Each thread holds files while it works: as many threads as the descriptors allow.
      if (idle_ < tasks_.size() && threads_.size() < fds::budget().ioThreads()) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          if (threads_.empty()) {
            // No thread at all: the caller makes it.
            here = std::move(tasks_.back());
            tasks_.pop_back();
          }
        }
      }
    }
    if (here) return here();
    work_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        if (stop_) return;
        ++idle_;
        work_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        --idle_;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

bool slow() noexcept { return gSlow.load(std::memory_order_relaxed); }

void judgeSlow(bool slow) noexcept {
  gScore.store(0);
  gSlow.store(slow);
}

Timed::~Timed() {
  if (slow()) return;
  if (std::chrono::steady_clock::now() - start_ < kLong) {
    int score = gScore.load(std::memory_order_relaxed);
    while (score > 0 && !gScore.compare_exchange_weak(score, score - 1)) {
    }
  } else if (gScore.fetch_add(1) + 1 >= kSlowScore) {
    gSlow.store(true);
  }
}

void post(std::function<void()> task) { pool().post(std::move(task)); }

void run(std::function<void()> task) {
  if (slow()) return post(std::move(task));
  task();
}

void close(File&& file) {
  if (!slow()) return file.reset();
  const Native handle = file.release();
  if (handle != kNone) post([handle] { File(handle).reset(); });
}

Spread::Spread(std::size_t n, std::function<void(std::size_t, std::string&)> each)
    : n_(n), each_(std::move(each)) {
  // Locally, fewer items are not worth a thread's wake-up, and a run of them is a few
  // microseconds' work each; on a slow file system every item waits a round trip.
  constexpr std::size_t kAlone = 128;
  constexpr std::size_t kRun = 256;
  std::size_t threads = 1;
  if (slow()) {
    threads = std::clamp<std::size_t>(n / 2, 1, kMostThreads);
    grown_ = true;
  } else {
    threads = std::clamp<std::size_t>(n / kAlone, 1, std::max(1u, processorCount()));
    // Runs small enough that each thread takes several, and that items are left for more
    // threads should the first of them show the file system to be slow.
    run_ = std::clamp<std::size_t>(n / (8 * threads), 1, kRun);
  }
  help(threads - 1);
}

void Spread::help(std::size_t threads) {
  if (threads == 0) return;
  {
    std::lock_guard lock(mutex_);
    helpers_ += static_cast<unsigned>(threads);
  }
  // Posted without the lock: where no thread can be started, the task runs right here.
  for (std::size_t t = 0; t < threads; ++t) {
    post([this] {
      work();
      std::lock_guard lock(mutex_);
      if (--helpers_ == 0) done_.notify_all();
    });
  }
}

void Spread::grow() {
  if (grown_.exchange(true)) return;
  const std::size_t taken = std::min(next_.load(), n_);
  const std::size_t runs = (n_ - taken + run_ - 1) / run_;
  help(std::min<std::size_t>(runs, kMostThreads - 1));
}

void Spread::finish() {
  work();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return helpers_ == 0; });
}

void Spread::work() {
  std::string scratch;
  for (;;) {
    const std::size_t from = next_.fetch_add(run_);
    if (from >= n_) return;
    for (std::size_t i = from; i < std::min(from + run_, n_); ++i) {
      const Timed timed;
      each_(i, scratch);
    }
    if (!grown_.load(std::memory_order_relaxed) && slow()) grow();
  }
}

}  // namespace plat::io
