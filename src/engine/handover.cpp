// The streams that move between workers: one promised to an idle worker that asked, handed
// over once its reads are in, and one taken over here where the other worker stopped.
#include "engine/worker.hpp"

#include <algorithm>

namespace engine {

// A stream another worker gave up, between two of its reads: reading goes on where it
// stopped.
void Worker::adopt(Lane& lane, Moving&& m) {
  ++held_;
  lane.name = std::move(m.name);
  lane.file = std::move(m.file);
  lane.known = m.known;
  lane.opened = m.opened;
  lane.nextRead = lane.hashed = m.hashed;
  lane.credit = 0;
  lane.stream = m.stream;
  lane.sha = std::move(m.sha);
  lane.state = Lane::hashing;
  topUp(lane);
  publish();
}

// An idle worker asked for a stream: the one with the most left, as long as this worker
// keeps another. It stops being read and goes once what is in flight has been hashed.
void Worker::promise(bool forced) {
  seat_.asked.store(false, std::memory_order_relaxed);
  publish();  // what the asking worker saw may be a few rounds old
  Lane* best = nullptr;
  unsigned others = 0;
  for (Lane& lane : lanes_) {
    if (lane.state != Lane::hashing) continue;
    ++others;
    if (best == nullptr || lane.left() > best->left()) best = &lane;
  }
  if (best == nullptr || (!forced && (others < 2 || best->left() < kMinMove))) {
    // The asking worker waits for an answer: it looks again, and finds this seat no longer
    // worth asking (publish above).
    pool_.movableChanged();
    return;
  }
  best->handing = true;
  handing_ = best;
  pool_.handing.fetch_add(1);
  publish();
}

void Worker::handOverWhenIdle() {
  Lane& lane = *handing_;
  if (lane.inFlight != 0 || std::any_of(std::begin(lane.buf), std::end(lane.buf),
                                        [](const Buffer& b) { return b.state == Buffer::full; }))
    return;
  Moving m;
  m.name = std::move(lane.name);
  m.file = std::move(lane.file);
  m.hashed = lane.hashed;
  m.known = lane.known;
  m.opened = lane.opened;
  m.stream = lane.stream;
  m.sha = std::move(lane.sha);
  lane.handing = false;
  lane.state = Lane::free;
  handing_ = nullptr;
  --held_;
  publish();
  pool_.handOver(std::move(m));
}

}  // namespace engine
