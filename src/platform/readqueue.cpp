#include <system_error>

#include "platform/faults.hpp"
#include "platform/ring.hpp"

namespace plat {

ReadQueue::ReadQueue(unsigned depth) {
  // A refused setup is an ordinary case (old kernels, container filters): plain reads follow.
  if (faults::hit(faults::Call::ring) == 0) ring_ = openRing(depth);
}

ReadQueue::~ReadQueue() { closeRing(ring_); }

void ReadQueue::queue(const File& file, std::uint64_t offset, std::span<std::byte> into,
                      std::uint64_t tag, bool background) {
  if (int e = faults::hit(faults::Call::read)) {
    Done done{tag, 0, {}};
    if (e == faults::kShortRead)
      done.failure = readAt(file, offset, into.first(into.size() / 2), done.got);
    else
      done.failure = {"read", std::error_code(e, std::system_category())};
    ready_.push_back(done);
    return;
  }
  if (ring_ != nullptr) return ringQueue(ring_, file, offset, into, tag, background);
  Done done{tag, 0, {}};
  done.failure = readAt(file, offset, into, done.got);
  ready_.push_back(done);
}

void ReadQueue::reap(std::vector<Done>& out, bool wait) {
  const bool had = !ready_.empty();
  out.insert(out.end(), ready_.begin(), ready_.end());
  ready_.clear();
  if (ring_ != nullptr) ringReap(ring_, out, wait && !had);
}

}  // namespace plat
