#include <condition_variable>
#include <mutex>
#include <system_error>

#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "platform/ring.hpp"

namespace plat {

// Reads made on the I/O pool, where there is no ring and the file system is slow: what keeps
// them in flight on Windows and wherever io_uring is refused.
struct ReadQueue::Away {
  std::mutex mutex;
  std::condition_variable finished;
  std::vector<Done> done;
  unsigned out = 0;  // posted, not yet finished
};

ReadQueue::ReadQueue(unsigned depth) {
  // A refused setup is an ordinary case (old kernels, container filters): plain reads follow.
  if (faults::hit(faults::Call::ring) == 0) ring_ = openRing(depth);
}

ReadQueue::~ReadQueue() {
  closeRing(ring_);
  if (away_ != nullptr) {
    std::unique_lock lock(away_->mutex);
    away_->finished.wait(lock, [this] { return away_->out == 0; });
  }
}

bool ReadQueue::inFlight() const noexcept { return ring_ != nullptr || io::slow(); }

namespace {

// What the test seam makes of a read it fails.
Failure faulty(int e, const File& file, std::uint64_t offset, std::span<std::byte> into,
               std::size_t& got) {
  got = 0;
  if (e == faults::kShortRead) return readAt(file, offset, into.first(into.size() / 2), got);
  return {"read", std::error_code(e, std::system_category())};
}

}  // namespace

Failure readPiece(const File& file, std::uint64_t offset, std::span<std::byte> into,
                  std::size_t& got) {
  if (int e = faults::hit(faults::Call::read)) return faulty(e, file, offset, into, got);
  return readAt(file, offset, into, got);
}

void ReadQueue::queue(const File& file, std::uint64_t offset, std::span<std::byte> into,
                      std::uint64_t tag, bool background) {
  if (int e = faults::hit(faults::Call::read)) {
    Done done{tag, 0, {}};
    done.failure = faulty(e, file, offset, into, done.got);
    ready_.push_back(done);
    return;
  }
  if (ring_ != nullptr) return ringQueue(ring_, file, offset, into, tag, background);
  if (io::slow()) {
    if (!away_) away_ = std::make_unique<Away>();
    {
      std::lock_guard lock(away_->mutex);
      ++away_->out;
    }
    io::post([away = away_.get(), &file, offset, into, tag] {
      Done done{tag, 0, {}};
      done.failure = readAt(file, offset, into, done.got);
      // Told under the lock: the queue's owner may destroy `away` as soon as it sees none out.
      std::lock_guard lock(away->mutex);
      away->done.push_back(done);
      --away->out;
      away->finished.notify_all();
    });
    return;
  }
  Done done{tag, 0, {}};
  {
    const io::Timed timed;
    done.failure = readAt(file, offset, into, done.got);
  }
  ready_.push_back(done);
}

void ReadQueue::reap(std::vector<Done>& out, bool wait) {
  const std::size_t had = out.size();
  out.insert(out.end(), ready_.begin(), ready_.end());
  ready_.clear();
  if (away_ != nullptr) {
    std::unique_lock lock(away_->mutex);
    if (wait && out.size() == had)
      away_->finished.wait(lock, [this] { return !away_->done.empty() || away_->out == 0; });
    out.insert(out.end(), away_->done.begin(), away_->done.end());
    away_->done.clear();
  }
  if (ring_ != nullptr) ringReap(ring_, out, wait && out.size() == had);
}

}  // namespace plat
