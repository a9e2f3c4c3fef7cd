// A worker's reads in flight: how large each lane's next read is and where it goes, the
// buffers it borrows, and the reads that come back. Everything here runs once per read, so
// it stays in one file with the loops that call it.
#include "engine/worker.hpp"

#include <algorithm>

namespace engine {

namespace {

// Less than this left in a worker's files, and its last reads are made here: the first read
// sent to another processor waits for a kernel thread to start there (2 ms measured at the end
// of six files of 200 MiB, for the last megabyte or two), more than the copies it would save.
constexpr std::uint64_t kCopyElsewhere = 32 << 20;
// Pieces for the one-stream kernels, interleaved or not, when the copies are made here: half
// as many reads as with the wide kernels' pieces, and two per stream still fit in the cache
// (3 x 200 MiB: 0.196 s against 0.205 s with 64 KiB, medians of 13; no faster beyond).
constexpr std::size_t kNarrowChunk = 128 * 1024;

}  // namespace

// Takes in the reads that have come back, waiting for one only while no lane has bytes to
// hash.
void Worker::reap() {
  done_.clear();
  io_.reap(done_, !anyFull());
  for (const auto& d : done_) arrived(d);
}

void Worker::arrived(const plat::ReadQueue::Done& d) {
  Lane& lane = lanes_[d.tag / kBuffers];
  Buffer& b = lane.buf[d.tag % kBuffers];
  --lane.inFlight;
  b.state = Buffer::full;
  b.size = d.got;
  b.failure = d.failure;
  if (!b.stale) lane.known = std::max(lane.known, b.offset + b.size);
  if (lane.state == Lane::draining || b.stale) {
    release(b);
    b.stale = false;
    if (lane.state == Lane::draining && lane.inFlight == 0) close(lane);
    if (lane.state == Lane::hashing) topUp(lane);
  }
}

bool Worker::anyFull() {
  return std::any_of(lanes_.begin(), lanes_.end(), [](Lane& l) {
    const Buffer* b = l.state == Lane::hashing ? l.next() : nullptr;
    return b != nullptr && b->state == Buffer::full;
  });
}

// A processor is free to make the copies out of the page cache: a worker waits for work,
// and this one has no file to give it (with one, the free processor hashes it instead, which
// pays more: reads sent over while an idle worker waited for a stream slowed the hand-over
// down to milliseconds), and enough left to pay for the first wake-up over there.
bool Worker::copyElsewhere() const {
  return handing_ == nullptr && seat_.movable.load(std::memory_order_relaxed) < 2 &&
         seat_.bytes.load(std::memory_order_relaxed) >= kCopyElsewhere &&
         pool_.idle.load(std::memory_order_relaxed) > 0;
}

// How much the next read of a lane asks for. Pieces stay small, so that each is still in the
// cache when hashed right after its copy out of the page cache (on a 200 MiB file hashed by
// SHA-NI beside others: 1 MiB pieces took a fifth longer than 64 KiB); a little larger for
// the few streams of the narrow kernels. Only a copy made on another processor takes large
// pieces, since every piece handed over costs a wake-up on each side (measured on a 2 GiB
// file: 90% of one core's hashing speed with 256 KiB pieces, 95-97% with 1 MiB).
std::size_t Worker::readSize() const {
  if (pool_.layout.bigBuffers == 0 || hashing_ > plan_.narrow) return pool_.layout.chunk;
  if (copyElsewhere()) return pool_.layout.bigChunk;
  return std::clamp(kNarrowChunk, pool_.layout.chunk, pool_.layout.bigChunk);
}

// The buffer's read is over and its bytes hashed or dropped; a borrowed buffer goes back.
void Worker::release(Buffer& b) {
  b.state = Buffer::idle;
  if (b.borrowed) {
    if (b.first) {
      pool_.giveBack(b.data);
    } else {
      pool_.giveBackBig(b.data);
    }
    b.data = b.own;
    b.borrowed = b.first = false;
  }
}

// Sends the lane's free buffers out for the pieces that follow. Within the known size every
// read is planned to bring its share; past it, one read at a time looks for the end (or for
// bytes added since), so a small file costs one read and one that finds its end, both sent
// at once.
void Worker::topUp(Lane& lane) {
  if (lane.handing) return;
  for (auto& b : lane.buf) {
    if (b.state != Buffer::idle) continue;
    if (lane.nextRead >= lane.known &&
        std::any_of(std::begin(lane.buf), std::end(lane.buf), [&](const Buffer& o) {
          return o.state != Buffer::idle && !o.stale && o.offset >= lane.known;
        }))
      return;
    std::size_t size = readSize();
    // Only a read expected to bring more than the lane's own buffer holds borrows one (not
    // the read that looks for the end, nor a small file's); and when all are out to other
    // workers' few streams, it makes do with the lane's own.
    if (size > pool_.layout.chunk &&
        (lane.nextRead >= lane.known || lane.known - lane.nextRead <= pool_.layout.chunk))
      size = pool_.layout.chunk;
    if (size > pool_.layout.chunk) {
      if (std::byte* big = pool_.borrowBig()) {
        b.data = big;
        b.borrowed = true;
      } else {
        size = pool_.layout.chunk;
      }
    }
    b.offset = lane.nextRead;
    b.planned = b.offset < lane.known ? std::min<std::uint64_t>(size, lane.known - b.offset) : size;
    b.size = b.used = 0;
    b.failure = {};
    b.state = Buffer::reading;
    lane.nextRead += b.planned;
    ++lane.inFlight;
    const auto tag = static_cast<std::uint64_t>((&lane - lanes_.data()) * kBuffers +
                                                static_cast<std::size_t>(&b - lane.buf));
    io_.queue(lane.file, b.offset, std::span(b.data, size), tag, copyElsewhere());
  }
}

// The round's lanes have hashed their buffers: each buffer goes back, and out again for the
// piece that follows.
void Worker::sendOut() {
  for (Lane* lane : ready_) {
    Buffer& b = *lane->next();
    lane->hashed += b.size;
    release(b);
    topUp(*lane);
  }
}

}  // namespace engine
