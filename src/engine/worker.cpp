// The worker's loop, and the files it takes from the pool (opened here or ahead of it) and
// finishes (the digest or the failure to the sink, the file closed once its reads are back).
#include "engine/worker.hpp"

#include <algorithm>

#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"

namespace engine {

Worker::Worker(Engine::Pool& pool, Seat& seat)
    : pool_(pool),
      seat_(seat),
      plan_(pool.plan),
      io_(pool.layout.lanes * kBuffers),
      lanes_(pool.layout.lanes) {
  std::byte* at = seat.buffers;
  for (auto& lane : lanes_) {
    for (auto& b : lane.buf) {
      b.own = b.data = at;
      at += pool.layout.chunk;
    }
  }
  if (plan_.one != nullptr) {
    const auto n = std::max(plan_.widest, plan_.forced ? plan_.forced->lanes : 1u);
    states_.resize(n);
    data_.resize(n);
    kernels::start(spare_);
  }
}

void Worker::run() {
  for (;;) {
    refill();
    if (held_ == 0 && draining_ == 0) {
      // Nothing at all to do: wait in the pool for a file, or for a stream to take over.
      Job job;
      Opened opened;
      Moving moving;
      const auto got = pool_.next(seat_, job, opened, moving);
      if (got == Engine::Pool::Next::end) return;
      if (got == Engine::Pool::Next::moving) adopt(lanes_[0], std::move(moving));
      begin(lanes_[0], got, job, opened);
      continue;
    }
    reap();
    tell();
    step();
    publish();
    if (handing_ == nullptr) {
      // The test seam may make any stream move, however little it has left.
      const bool forced = faults::hit(faults::Call::move) != 0;
      if (forced || seat_.asked.load(std::memory_order_relaxed)) promise(forced);
    }
    if (handing_ != nullptr) handOverWhenIdle();
  }
}

// Takes files into free lanes while the pool gives them.
void Worker::refill() {
  if (held_ == 0) return;  // the pool's next() gives the first
  for (auto& lane : lanes_) {
    if (refused_) return;  // no descriptor to spare until one of its own files closes
    if (lane.state != Lane::free) continue;
    Job job;
    Opened opened;
    if (!begin(lane, pool_.take(seat_, job, opened), job, opened)) return;
  }
}

bool Worker::begin(Lane& lane, Engine::Pool::Next got, Job& job, Opened& opened) {
  if (got == Engine::Pool::Next::file) begin(lane, job);
  if (got == Engine::Pool::Next::opened) begin(lane, std::move(opened));
  return got == Engine::Pool::Next::file || got == Engine::Pool::Next::opened;
}

// A file to open here: the file system has answered at once so far.
void Worker::begin(Lane& lane, Job& job) {
  Opened o;
  o.name = std::move(job.name);
  {
    const plat::io::Timed timed;
    // Holding files, a worker never waits for a descriptor: its own files might be the ones.
    o.failure = plat::openSource(o.name, o.file, o.stamp, held_ == 0);
  }
  if (held_ > 0 && plat::fds::exhausted(o.failure)) {
    // Not now: the file waits in the pool again, and this worker tries once one of its own
    // files has closed.
    pool_.putBack({std::move(o.name), job.size});
    refused_ = true;
    return;
  }
  begin(lane, std::move(o), true);
}

// A file opened here or ahead, with its first piece where it was read ahead. `tell`: the
// sink has not yet been told that it is opened.
void Worker::begin(Lane& lane, Opened&& o, bool tell) {
  ++held_;
  lane.name = std::move(o.name);
  if (o.failure) {
    if (o.first != nullptr) pool_.giveBack(o.first);
    lane.file.reset();
    if (tell) pool_.sink.opening(lane.name);
    finishLane(lane);
    pool_.sink.failed(lane.name, o.failure);
    return;
  }
  lane.file = std::move(o.file);
  lane.opened = o.stamp;
  lane.state = Lane::hashing;
  lane.known = static_cast<std::uint64_t>(std::max<std::int64_t>(lane.opened.size, 0));
  lane.nextRead = lane.hashed = 0;
  lane.credit = 0;
  if (plan_.one != nullptr) {
    kernels::start(lane.stream);
  } else if (!lane.sha) {
    lane.sha = std::make_unique<Sha256>();
  }
  if (o.first != nullptr) {
    // The pieces read ahead arrive as if this worker had read them: the first, then where
    // the end was found, a read that brought nothing.
    lane.known = std::max<std::uint64_t>(lane.known, o.got);
    lane.nextRead = o.got;
    arrive(lane.buf[0], 0, o.got);
    lane.buf[0].data = o.first;
    lane.buf[0].borrowed = lane.buf[0].first = true;
    if (o.whole && o.got > 0) arrive(lane.buf[1], o.got, 0);
  }
  topUp(lane);
  // The sink's own work for the file (a checksum file read) waits once the file's first
  // reads are on their way, not before: after the next reap has sent them.
  if (tell) untold_.push_back(&lane);
  publish();
}

void Worker::tell() {
  for (Lane* lane : untold_) pool_.sink.opening(lane->name);
  untold_.clear();
}

// A buffer that holds what a read at `offset` brought, made before the lane had it.
void Worker::arrive(Buffer& b, std::uint64_t offset, std::size_t got) {
  b.offset = offset;
  b.planned = b.size = got;
  b.used = 0;
  b.failure = {};
  b.stale = false;
  b.state = Buffer::full;
}

void Worker::complete(Lane& lane) {
  const Digest digest =
      plan_.one != nullptr ? kernels::finish(lane.stream, *plan_.one) : lane.sha->finish();
  pool_.sink.digested(lane.name, digest, lane.file, lane.opened);
  finishLane(lane);
}

void Worker::fail(Lane& lane, const plat::Failure& failure) {
  if (plan_.one == nullptr) lane.sha->finish();  // starts the next message afresh
  finishLane(lane);
  pool_.sink.failed(lane.name, failure);
}

// The file's outcome is known; its lane is free again once its reads have come back.
void Worker::finishLane(Lane& lane) {
  --held_;
  if (&lane == handing_) {
    handing_ = nullptr;
    lane.handing = false;
    pool_.handOverDropped();
  }
  for (auto& b : lane.buf) {
    if (b.state == Buffer::full) release(b);
    b.stale = false;
  }
  lane.state = Lane::draining;
  ++draining_;
  if (lane.inFlight == 0) close(lane);
}

void Worker::close(Lane& lane) {
  plat::io::close(std::move(lane.file));
  refused_ = false;
  lane.state = Lane::free;
  --draining_;
}

void runWorker(Engine::Pool& pool, Seat& seat) { Worker(pool, seat).run(); }

}  // namespace engine
