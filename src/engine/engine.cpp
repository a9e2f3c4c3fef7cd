#include "engine/engine.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/reader.hpp"
#include "platform/report.hpp"

namespace engine {

// A fixed set of workers over one FIFO queue of names.
struct Engine::Pool {
  explicit Pool(Sink& s) : sink(s) {}

  // Under a tight limit on processes or threads, the run goes on with the workers it got;
  // only when it gets none is that a failure.
  void start() {
    const unsigned n = std::max(1u, plat::processorCount());
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      try {
        threads.emplace_back([this] { run(); });
      } catch (const std::system_error& e) {
        if (threads.empty()) panicMessage("start thread: " + plat::errorText(e.code()));
        break;
      }
    }
  }

  void run() {
    ChunkReader reader(kReadChunk, kReadAheadChunk);
    Sha256 sha;
    std::string name;
    for (;;) {
      bool processorFree;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [this] { return closed || !queue.empty(); });
        if (queue.empty()) return;
        name = std::move(queue.front());
        queue.pop_front();
        processorFree = queue.empty() && busy + 1 < threads.size();
        ++busy;
      }
      hashOne(name, processorFree, reader, sha);
      {
        std::lock_guard lock(mutex);
        --busy;
      }
    }
  }

  void hashOne(const std::string& name, bool processorFree, ChunkReader& reader, Sha256& sha) {
    plat::File source;
    std::int64_t size = 0;
    if (auto f = plat::openSource(name, source, size)) return sink.failed(name, f);
    const bool readAhead = processorFree && size >= kReadAheadFrom;
    if (auto f = reader.digest(source, readAhead, sha)) {
      sha.finish();
      return sink.failed(name, f);
    }
    sink.digested(name, sha.finish());
  }

  Sink& sink;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool closed = false;
  std::size_t busy = 0;  // workers with a file
  std::vector<std::thread> threads;
};

Engine::Engine(Sink& sink) : pool_(std::make_unique<Pool>(sink)) {}

Engine::~Engine() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->closed = true;
  }
  pool_->ready.notify_all();
  for (auto& t : pool_->threads) t.join();
}

void Engine::submit(std::string name) {
  if (pool_->threads.empty()) pool_->start();
  {
    std::lock_guard lock(pool_->mutex);
    pool_->queue.push_back(std::move(name));
  }
  pool_->ready.notify_one();
}

}  // namespace engine
