#include <algorithm>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "report.hpp"
#include "sweep.hpp"

void CompletionCounter::add(std::int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void CompletionCounter::done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void CompletionCounter::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool isSelected(const plat::Entry& entry) {
  if (!entry.hasMetadata || entry.size >= kSizeLimit) return false;
  return entry.kind == plat::Kind::file || entry.kind == plat::Kind::link;
}

namespace {

// A fixed set of workers over one FIFO queue of names. Submitting never waits for a task;
// the workers start with the first file, so an empty folder starts no thread.
class Workers {
 public:
  Workers(CompletionCounter& pending, const plat::File& outDir)
      : pending_(pending), outDir_(outDir) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::string name) {
    if (threads_.empty()) start();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(name));
    }
    ready_.notify_one();
  }

 private:
  // Under a tight limit on processes or threads, the run goes on with the workers it got;
  // only when it gets none is that a failure.
  void start() {
    const unsigned n = std::max(1u, plat::processorCount());
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        if (threads_.empty()) panicMessage("start thread: " + plat::errorText(e.code()));
        break;
      }
    }
  }

  void run() {
    Scratch scratch;
    std::string name;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        name = std::move(queue_.front());
        queue_.pop_front();
        // Nothing else waiting and a worker without a file: that processor can read ahead.
        scratch.processorFree = queue_.empty() && busy_ + 1 < threads_.size();
        ++busy_;
      }
      iterThisFile(name, pending_, outDir_, scratch);
      {
        std::lock_guard lock(mutex_);
        --busy_;
      }
    }
  }

  CompletionCounter& pending_;
  const plat::File& outDir_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::size_t busy_ = 0;  // workers with a file
  std::vector<std::thread> threads_;
};

}  // namespace

int sweepCurrentDirectory() {
  plat::File outDir;
  if (auto f = plat::makeOutputDir(kOutputDir, outDir)) panic(f, kOutputDir);

  CompletionCounter pending;
  std::vector<plat::Entry> entries;
  if (auto f = plat::listDirectory(entries)) panic(f, ".");
  // Ascending byte order of the UTF-8 names: char_traits<char> compares as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const plat::Entry& a, const plat::Entry& b) { return a.name < b.name; });

  {
    Workers workers(pending, outDir);
    for (auto& entry : entries) {
      plat::fillMetadata(entry);
      if (!isSelected(entry)) continue;
      pending.add(1);  // before the task exists, so the wait below cannot end early
      workers.submit(std::move(entry.name));
    }
    pending.wait();
  }
  closeReports();
  return 0;
}
