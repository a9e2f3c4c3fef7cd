// One worker: up to `lanes` files, their reads kept in flight, their blocks hashed side by
// side in the kernels' lanes.
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/pool.hpp"
#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"

namespace engine {

namespace {

constexpr std::size_t kBlock = kernels::kBlock;
constexpr unsigned kBuffers = 2;  // per lane: one being hashed while the next is read
// Less than this left in a file, and moving it to another worker costs more than it saves.
constexpr std::uint64_t kMinMove = 1 << 20;
// Less than this left in a worker's files, and its last reads are made here: the first read
// sent to another processor waits for a kernel thread to start there (2 ms measured at the end
// of six files of 200 MiB, for the last megabyte or two), more than the copies it would save.
constexpr std::uint64_t kCopyElsewhere = 32 << 20;
// Pieces for the one-stream kernels, interleaved or not, when the copies are made here: half
// as many reads as with the wide kernels' pieces, and two per stream still fit in the cache
// (3 x 200 MiB: 0.196 s against 0.205 s with 64 KiB, medians of 13; no faster beyond).
constexpr std::size_t kNarrowChunk = 128 * 1024;
// A file with this many times more left than the typical size of the files of its worker is
// hashed more often than the others, in proportion. Against their sizes, not what they have
// left: a file just begun among files about to end is no straggler, since files like it
// follow them.
constexpr std::uint64_t kHeavy = 4;

struct Buffer {
  std::byte* own = nullptr;   // the lane's: `chunk` bytes
  std::byte* data = nullptr;  // own, or a larger buffer borrowed for this read
  bool borrowed = false;
  bool first = false;         // the pool's buffer of a file opened ahead: its first piece
  std::uint64_t offset = 0;   // of data[0] in the file
  std::uint64_t planned = 0;  // bytes this read is expected to bring; the next read starts there
  std::size_t size = 0;       // bytes read
  std::size_t used = 0;       // bytes hashed
  enum : std::uint8_t { idle, reading, full } state = idle;
  bool stale = false;  // in flight, but its bytes are no longer the ones wanted
  plat::Failure failure;
};

// One file in flight.
struct Lane {
  enum : std::uint8_t { free, hashing, draining } state = free;
  bool handing = false;  // promised to another worker: no more reads, then handed over
  std::string name;
  plat::File file;
  std::uint64_t known = 0;     // bytes the file is known to hold
  plat::Stamp opened;          // the file's when it was opened
  std::uint64_t nextRead = 0;  // where the next read starts
  std::uint64_t hashed = 0;    // bytes hashed so far: where the next bytes must come from
  unsigned inFlight = 0;
  std::uint64_t weight = 1;  // rounds it takes part in, against the heaviest lane's weight
  std::uint64_t credit = 0;
  Buffer buf[kBuffers];
  kernels::Stream stream;
  std::unique_ptr<Sha256> sha;  // when the run hashes through libcrypto / CNG

  // The buffer that holds, or will hold, the next bytes to hash.
  Buffer* next() {
    for (auto& b : buf)
      if (b.state != Buffer::idle && !b.stale && b.offset == hashed) return &b;
    return nullptr;
  }
  std::uint64_t left() const { return known > hashed ? known - hashed : 0; }
};

class Worker {
 public:
  Worker(Engine::Pool& pool, Seat& seat)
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

  void run() {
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
      done_.clear();
      io_.reap(done_, !anyFull());
      for (const auto& d : done_) arrived(d);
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

 private:
  // Takes files into free lanes while the pool gives them.
  void refill() {
    if (held_ == 0) return;  // the pool's next() gives the first
    for (auto& lane : lanes_) {
      if (refused_) return;  // no descriptor to spare until one of its own files closes
      if (lane.state != Lane::free) continue;
      Job job;
      Opened opened;
      if (!begin(lane, pool_.take(seat_, job, opened), job, opened)) return;
    }
  }

  // Begins the file the pool gave, to open or opened; false when it gave none.
  bool begin(Lane& lane, Engine::Pool::Next got, Job& job, Opened& opened) {
    if (got == Engine::Pool::Next::file) begin(lane, job);
    if (got == Engine::Pool::Next::opened) begin(lane, std::move(opened));
    return got == Engine::Pool::Next::file || got == Engine::Pool::Next::opened;
  }

  // A file to open here: the file system has answered at once so far.
  void begin(Lane& lane, Job& job) {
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
  void begin(Lane& lane, Opened&& o, bool tell = false) {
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

  void tell() {
    for (Lane* lane : untold_) pool_.sink.opening(lane->name);
    untold_.clear();
  }

  // A buffer that holds what a read at `offset` brought, made before the lane had it.
  static void arrive(Buffer& b, std::uint64_t offset, std::size_t got) {
    b.offset = offset;
    b.planned = b.size = got;
    b.used = 0;
    b.failure = {};
    b.stale = false;
    b.state = Buffer::full;
  }

  // A stream another worker gave up, between two of its reads: reading goes on where it
  // stopped.
  void adopt(Lane& lane, Moving&& m) {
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

  // A processor is free to make the copies out of the page cache: a worker waits for work,
  // and this one has no file to give it (with one, the free processor hashes it instead, which
  // pays more: reads sent over while an idle worker waited for a stream slowed the hand-over
  // down to milliseconds), and enough left to pay for the first wake-up over there.
  bool copyElsewhere() const {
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
  std::size_t readSize() const {
    if (pool_.layout.bigBuffers == 0 || hashing_ > plan_.narrow) return pool_.layout.chunk;
    if (copyElsewhere()) return pool_.layout.bigChunk;
    return std::clamp(kNarrowChunk, pool_.layout.chunk, pool_.layout.bigChunk);
  }

  // The buffer's read is over and its bytes hashed or dropped; a borrowed buffer goes back.
  void release(Buffer& b) {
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
  void topUp(Lane& lane) {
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
      b.planned =
          b.offset < lane.known ? std::min<std::uint64_t>(size, lane.known - b.offset) : size;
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

  void arrived(const plat::ReadQueue::Done& d) {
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

  bool anyFull() {
    return std::any_of(lanes_.begin(), lanes_.end(), [](Lane& l) {
      const Buffer* b = l.state == Lane::hashing ? l.next() : nullptr;
      return b != nullptr && b->state == Buffer::full;
    });
  }

  // Hashes what has arrived, then sends the freed buffers out again.
  void step() {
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
    for (Lane* lane : ready_) {
      Buffer& b = *lane->next();
      lane->hashed += b.size;
      release(b);
      topUp(*lane);
    }
  }

  // A file with much more left than the others of its worker takes part in more rounds than
  // they do, in proportion to what it has left, so that it keeps pace with them instead of
  // running alone at the end: the others wait in their full buffers meanwhile. A round never
  // goes empty while bytes wait.
  void pace() {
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
  void hashBlocks() {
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
  void publish() {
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

  // An idle worker asked for a stream: the one with the most left, as long as this worker
  // keeps another. It stops being read and goes once what is in flight has been hashed.
  void promise(bool forced) {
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

  void handOverWhenIdle() {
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

  void complete(Lane& lane) {
    const Digest digest =
        plan_.one != nullptr ? kernels::finish(lane.stream, *plan_.one) : lane.sha->finish();
    pool_.sink.digested(lane.name, digest, lane.file, lane.opened);
    finishLane(lane);
  }

  void fail(Lane& lane, const plat::Failure& failure) {
    if (plan_.one == nullptr) lane.sha->finish();  // starts the next message afresh
    finishLane(lane);
    pool_.sink.failed(lane.name, failure);
  }

  // The file's outcome is known; its lane is free again once its reads have come back.
  void finishLane(Lane& lane) {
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

  void close(Lane& lane) {
    plat::io::close(std::move(lane.file));
    refused_ = false;
    lane.state = Lane::free;
    --draining_;
  }

  Engine::Pool& pool_;
  Seat& seat_;
  const Plan& plan_;
  plat::ReadQueue io_;
  std::vector<Lane> lanes_;
  unsigned held_ = 0;      // files being hashed
  unsigned draining_ = 0;  // lanes waiting for their last reads
  unsigned hashing_ = 0;   // lanes hashing, as of the last publish()
  std::uint64_t heaviest_ = 1;
  Lane* handing_ = nullptr;
  bool refused_ = false;  // an open refused for want of descriptors, none of its files closed since
  std::vector<plat::ReadQueue::Done> done_;
  std::vector<Lane*> ready_, paced_, active_;
  std::vector<Lane*> untold_;  // opened here, the sink not yet told
  std::vector<std::uint64_t> sizes_;
  std::vector<std::uint32_t*> states_;
  std::vector<const std::byte*> data_;
  kernels::Stream spare_;  // takes the work of unused lanes
};

}  // namespace

void runWorker(Engine::Pool& pool, Seat& seat) { Worker(pool, seat).run(); }

}  // namespace engine
