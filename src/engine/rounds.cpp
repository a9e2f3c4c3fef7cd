// A worker's rounds: which of its lanes hash in each (all whose bytes have arrived, a heavy
// file in more of them than the others), through which kernels, and the weights and shares
// the next rounds go by.
#include "engine/worker.hpp"

#include <algorithm>

namespace engine {

namespace {

constexpr std::size_t kBlock = kernels::kBlock;
// A file with this many times more left than the typical size of the files of its worker is
// hashed more often than the others, in proportion. Against their sizes, not what they have
// left: a file just begun among files about to end is no straggler, since files like it
// follow them.
constexpr std::uint64_t kHeavy = 4;

}  // namespace

// Hashes what has arrived, then sends the freed buffers out again.
void Worker::step() {
  ready_.clear();
  for (auto& lane : lanes_) {
    if (lane.state != Lane::hashing) continue;
    Buffer* b = lane.next();
    if (b == nullptr || b->state != Buffer::full) continue;
    if (b->failure) {
      fail(lane, b->failure);
    } else if (b->size == 0) {
      complete(lane);
    } else {
      if (b->size != b->planned) {
        // The file is not the size it was: reads sent after this one start at the wrong
        // place (a gap, or bytes twice). Drop them and go on from the end of this one.
        for (auto& o : lane.buf) {
          if (&o == b) continue;
          if (o.state == Buffer::full) release(o);
          if (o.state == Buffer::reading) o.stale = true;
        }
        lane.nextRead = b->offset + b->size;
        lane.known = std::max(lane.known, lane.nextRead);
      }
      ready_.push_back(&lane);
    }
  }
  pace();
  if (plan_.one == nullptr) {
    for (Lane* lane : ready_) {
      Buffer& b = *lane->next();
      lane->sha->update(std::span(b.data, b.size));
      b.used = b.size;
    }
  } else {
    hashBlocks();
  }
  sendOut();
}

// A file with much more left than the others of its worker takes part in more rounds than
// they do, in proportion to what it has left, so that it keeps pace with them instead of
// running alone at the end: the others wait in their full buffers meanwhile. A round never
// goes empty while bytes wait.
void Worker::pace() {
  if (heaviest_ <= 1) return;
  paced_.clear();
  for (Lane* lane : ready_) {
    lane->credit += lane->weight;
    if (lane->credit >= heaviest_) {
      lane->credit -= heaviest_;
      paced_.push_back(lane);
    }
  }
  if (!paced_.empty()) ready_.swap(paced_);
}

// Every byte that has arrived in the lanes of the round is hashed. Whole blocks go through the
// kernels side by side: the lanes with the most blocks first, all of them advancing by as many as
// the shortest of the kernel call has; lanes with blocks left over go round again, in a
// narrower kernel as fewer of them remain (a large file's larger piece ends up in the
// one-stream kernels). The bytes around whole blocks (the end of a block begun in an earlier
// piece, a last partial block) go through the stream functions one by one.
void Worker::hashBlocks() {
  active_.clear();
  for (Lane* lane : ready_) {
    Buffer& b = *lane->next();
    const std::size_t pending = lane->stream.bytes % kBlock;
    if (pending != 0) {
      const std::size_t take = std::min(b.size, kBlock - pending);
      kernels::update(lane->stream, std::span(b.data, take), *plan_.one);
      b.used = take;
    }
    if ((b.size - b.used) / kBlock > 0) active_.push_back(lane);
  }
  const auto blocksLeft = [](Lane* lane) {
    const Buffer& b = *lane->next();
    return (b.size - b.used) / kBlock;
  };
  while (!active_.empty()) {
    std::sort(active_.begin(), active_.end(),
              [&](Lane* a, Lane* b) { return blocksLeft(a) > blocksLeft(b); });
    const kernels::Kernel& k = plan_.kernelFor(static_cast<unsigned>(active_.size()));
    const std::size_t n = std::min<std::size_t>(k.lanes, active_.size());
    const std::size_t blocks = blocksLeft(active_[n - 1]);
    for (std::size_t i = 0; i < k.lanes; ++i) {
      if (i < n) {
        Buffer& b = *active_[i]->next();
        states_[i] = active_[i]->stream.h.data();
        data_[i] = b.data + b.used;
      } else {
        states_[i] = spare_.h.data();
        data_[i] = data_[0];
      }
    }
    k.compress(states_.data(), data_.data(), blocks);
    for (std::size_t i = 0; i < n; ++i) {
      active_[i]->next()->used += blocks * kBlock;
      active_[i]->stream.bytes += blocks * kBlock;
    }
    std::erase_if(active_, [&](Lane* lane) { return blocksLeft(lane) == 0; });
  }
  for (Lane* lane : ready_) {
    Buffer& b = *lane->next();
    kernels::update(lane->stream, std::span(b.data + b.used, b.size - b.used), *plan_.one);
    b.used = b.size;
  }
}

// What the other workers see of this one: the bytes it has left, what they cost, and which
// files could move; and each file's weight, from what it has left against the typical size
// of its files. A file with a weight hashes mostly alone, in its extra rounds, at the
// one-stream kernel's speed: counting its bytes at that cost gives its worker fewer of the
// small files (one 250 MiB file beside 160 of 4 MiB: 0.226 s against 0.245 s, and the other
// worker no longer idle for 20-35 ms at the end).
void Worker::publish() {
  std::uint64_t bytes = 0;
  unsigned movable = 0;
  sizes_.clear();
  for (const Lane& lane : lanes_) {
    if (lane.state != Lane::hashing) continue;
    const std::uint64_t left = lane.left();
    bytes += left;
    sizes_.push_back(lane.known);
    if (!lane.handing && left >= kMinMove) ++movable;
  }
  seat_.bytes.store(bytes, std::memory_order_relaxed);
  // Ordered before the look at the pool's idle count (both sequentially consistent), as an
  // idle worker counts itself before it looks at the seats: one of the two sees the other.
  const bool worthTaking = movable >= 2;
  if (worthTaking != (seat_.movable.exchange(movable) >= 2)) pool_.movableChanged();
  hashing_ = static_cast<unsigned>(sizes_.size());
  heaviest_ = 1;
  if (sizes_.empty()) {
    seat_.load.store(0, std::memory_order_relaxed);
    return;
  }
  const auto middle = sizes_.begin() + static_cast<std::ptrdiff_t>(sizes_.size() / 2);
  std::nth_element(sizes_.begin(), middle, sizes_.end());
  const std::uint64_t typical = std::max<std::uint64_t>(*middle, 1);
  double load = 0;
  for (Lane& lane : lanes_) {
    if (lane.state != Lane::hashing) continue;
    const std::uint64_t left = lane.left();
    lane.weight = left >= kHeavy * typical ? left / typical : 1;
    heaviest_ = std::max(heaviest_, lane.weight);
    load += static_cast<double>(left) * (lane.weight > 1 ? plan_.alone : 1.0);
  }
  seat_.load.store(static_cast<std::uint64_t>(load), std::memory_order_relaxed);
}

}  // namespace engine
