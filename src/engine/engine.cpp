#include "engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/kernels.hpp"
#include "platform/faults.hpp"
#include "platform/report.hpp"

namespace engine {

namespace {

constexpr std::size_t kBlock = kernels::kBlock;
constexpr unsigned kBuffers = 2;  // per file: one being hashed while the next is read
// Bytes per read. Small enough that a worker's sixteen fresh pieces (1 MiB) are still in its
// processor's L2 cache when the kernel reads them after the copy out of the page cache
// (measured on 256 x 4 MiB: 0.25 s with 256 KiB pieces, 0.20 s with 32-128 KiB).
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunkRotational = 1024 * 1024;
constexpr std::size_t kBufferBudget = 32 * 1024 * 1024;  // all workers together
// The first lane reads in larger pieces. A file alone on its worker (one large file, or the
// last one of a run) sits there, since a worker fills its lowest free lane first; it is read
// ahead on a free processor, and every piece handed over costs a wake-up on each side
// (measured on a 2 GiB file: 90% of one core's hashing speed with 256 KiB pieces, 95-97%
// with 1 MiB).
constexpr std::size_t kFirstLaneChunk = 1024 * 1024;

// The kernels a run hashes with: ours when the CPU has a SIMD or SHA kernel (or a test build
// forces one), libcrypto / CNG otherwise.
struct Plan {
  const kernels::Kernel* forced = nullptr;  // test builds only: this kernel for every round
  const kernels::Kernel* one = nullptr;     // null: hash through the Sha256 facade
  unsigned widest = 1;

  const kernels::Kernel& kernelFor(unsigned streams) const {
    return forced != nullptr ? *forced : *kernels::bestFor(streams);
  }
};

Plan makePlan() {
  Plan plan;
  const auto own = kernels::available();
  if (const char* name = faults::forcedKernel()) {
    if (std::string_view(name) == "libcrypto") return plan;
    plan.forced = kernels::byName(name);
    if (plan.forced == nullptr) panicMessage(std::string("no kernel ") + name + " on this CPU");
  } else if (own.empty()) {
    return plan;
  }
  plan.one = kernels::bestFor(1);
  for (const auto& k : own) plan.widest = std::max(plan.widest, k.lanes);
  return plan;
}

}  // namespace

// Files queued by the program, handed to the workers in order. Each worker takes no more than
// its share of what is queued and held, so that a few large files spread over all processors
// instead of filling the lanes of the first worker that asks.
struct Engine::Pool {
  explicit Pool(Sink& s) : sink(s) {}

  // Under a tight limit on processes or threads, the run goes on with the workers it got;
  // only when it gets none is that a failure.
  void start();
  void run();

  // The next file for a worker holding `held` files, if its share allows, waiting for one
  // when asked. False once the queue is closed and empty, or when the share is full.
  bool take(std::string& name, unsigned held, bool wait) {
    std::unique_lock lock(mutex);
    if (wait) {
      ++idle;
      ready.wait(lock, [this] { return closed || !queue.empty(); });
      --idle;
    }
    if (queue.empty()) return false;
    const std::size_t workers = std::max<std::size_t>(1, threads.size());
    const std::size_t share = (queue.size() + active + workers - 1) / workers;
    if (held > 0 && held >= share) return false;
    name = std::move(queue.front());
    queue.pop_front();
    ++active;
    return true;
  }

  void release() {
    std::lock_guard lock(mutex);
    --active;
  }

  Sink& sink;
  Plan plan;
  unsigned lanes = 1;          // files in flight per worker
  std::size_t chunk = 0;       // bytes per read
  std::size_t firstChunk = 0;  // bytes per read in the first lane
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> queue;
  bool closed = false;
  std::size_t active = 0;         // files held by workers
  std::atomic<unsigned> idle{0};  // workers waiting for a file
  std::vector<std::thread> threads;
};

namespace {

struct Buffer {
  std::byte* data = nullptr;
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
  std::string name;
  plat::File file;
  std::size_t chunk = 0;       // bytes per read
  std::uint64_t known = 0;     // bytes the file is known to hold
  std::uint64_t nextRead = 0;  // where the next read starts
  std::uint64_t hashed = 0;    // bytes hashed so far: where the next bytes must come from
  unsigned inFlight = 0;
  Buffer buf[kBuffers];
  kernels::Stream stream;
  std::optional<Sha256> sha;  // when the run hashes through libcrypto / CNG

  // The buffer that holds, or will hold, the next bytes to hash.
  Buffer* next() {
    for (auto& b : buf)
      if (b.state != Buffer::idle && !b.stale && b.offset == hashed) return &b;
    return nullptr;
  }
};

}  // namespace

// One worker: up to `lanes` files, their reads kept in flight, their blocks hashed side by
// side in the kernel's lanes.
class Worker {
 public:
  explicit Worker(Engine::Pool& pool)
      : pool_(pool),
        plan_(pool.plan),
        memory_(new std::byte[kBuffers * (pool.firstChunk + (pool.lanes - 1) * pool.chunk)]),
        io_(pool.lanes * kBuffers),
        lanes_(pool.lanes) {
    std::byte* at = memory_.get();
    for (std::size_t i = 0; i < lanes_.size(); ++i) {
      lanes_[i].chunk = i == 0 ? pool.firstChunk : pool.chunk;
      for (auto& b : lanes_[i].buf) {
        b.data = at;
        at += lanes_[i].chunk;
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
      if (held_ == 0 && draining_ == 0) return;
      done_.clear();
      io_.reap(done_, !anyFull());
      for (const auto& d : done_) arrived(d);
      step();
    }
  }

 private:
  // Takes files into free lanes while the pool gives them.
  void refill() {
    for (auto& lane : lanes_) {
      if (lane.state != Lane::free) continue;
      // With reads still to reap, a worker must not sleep in the pool.
      if (!pool_.take(lane.name, held_, held_ + draining_ == 0)) return;
      begin(lane);
    }
  }

  void begin(Lane& lane) {
    ++held_;
    std::int64_t size = 0;
    if (auto f = plat::openSource(lane.name, lane.file, size)) {
      lane.file.reset();
      finishLane(lane);
      pool_.sink.failed(lane.name, f);
      return;
    }
    lane.state = Lane::hashing;
    lane.known = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
    lane.nextRead = lane.hashed = 0;
    if (plan_.one != nullptr) {
      kernels::start(lane.stream);
    } else if (!lane.sha) {
      lane.sha.emplace();
    }
    topUp(lane);
  }

  // Sends the lane's free buffers out for the pieces that follow. Within the known size every
  // read is planned to bring its share; past it, one read at a time looks for the end (or for
  // bytes added since), so a small file costs one read and one that finds its end, both sent
  // at once.
  void topUp(Lane& lane) {
    for (auto& b : lane.buf) {
      if (b.state != Buffer::idle) continue;
      if (lane.nextRead >= lane.known &&
          std::any_of(std::begin(lane.buf), std::end(lane.buf), [&](const Buffer& o) {
            return o.state != Buffer::idle && !o.stale && o.offset >= lane.known;
          }))
        return;
      b.offset = lane.nextRead;
      b.planned = b.offset < lane.known ? std::min<std::uint64_t>(lane.chunk, lane.known - b.offset)
                                        : lane.chunk;
      b.size = b.used = 0;
      b.failure = {};
      b.state = Buffer::reading;
      lane.nextRead += b.planned;
      ++lane.inFlight;
      const auto tag = static_cast<std::uint64_t>((&lane - lanes_.data()) * kBuffers +
                                                  static_cast<std::size_t>(&b - lane.buf));
      // A worker waiting for work means a processor free to make the copy.
      const bool background = pool_.idle.load(std::memory_order_relaxed) > 0;
      io_.queue(lane.file, b.offset, std::span(b.data, lane.chunk), tag, background);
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
      b.state = Buffer::idle;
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

  // Hashes everything that has arrived, then sends the freed buffers out again.
  void step() {
    ready_.clear();
    for (auto& lane : lanes_) {
      if (lane.state != Lane::hashing) continue;
      Buffer* b = lane.next();
      if (b == nullptr || b->state != Buffer::full) continue;
      if (b->used > 0) {
        ready_.push_back(&lane);  // begun in an earlier round, looked at then
      } else if (b->failure) {
        fail(lane, b->failure);
      } else if (b->size == 0) {
        complete(lane);
      } else {
        if (b->size != b->planned) {
          // The file is not the size it was: reads sent after this one start at the wrong
          // place (a gap, or bytes twice). Drop them and go on from the end of this one.
          for (auto& o : lane.buf) {
            if (&o == b) continue;
            if (o.state == Buffer::full) o.state = Buffer::idle;
            if (o.state == Buffer::reading) o.stale = true;
          }
          lane.nextRead = b->offset + b->size;
          lane.known = std::max(lane.known, lane.nextRead);
        }
        ready_.push_back(&lane);
      }
    }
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
      if (b.used < b.size) continue;  // more of it in the next round
      lane->hashed += b.size;
      b.state = Buffer::idle;
      topUp(*lane);
    }
  }

  // One round: whole blocks of every ready lane go through the multi-lane kernels side by
  // side, as many as the shortest lane of each kernel call has. What a longer lane has left
  // waits for the next round, where the others have new data, rather than going through a
  // narrower kernel now. The bytes around whole blocks (the end of a block begun in an earlier
  // piece, a last partial block) go through the stream functions one by one.
  void hashBlocks() {
    active_.clear();
    for (Lane* lane : ready_) {
      Buffer& b = *lane->next();
      const std::size_t pending = lane->stream.bytes % kBlock;
      if (pending != 0) {
        const std::size_t take = std::min(b.size - b.used, kBlock - pending);
        kernels::update(lane->stream, std::span(b.data + b.used, take), *plan_.one);
        b.used += take;
      }
      if ((b.size - b.used) / kBlock > 0) active_.push_back(lane);
    }
    for (std::size_t first = 0; first < active_.size();) {
      const kernels::Kernel& k = plan_.kernelFor(static_cast<unsigned>(active_.size() - first));
      const std::size_t n = std::min<std::size_t>(k.lanes, active_.size() - first);
      const auto group = std::span(active_).subspan(first, n);
      first += n;
      std::size_t blocks = SIZE_MAX;
      for (Lane* lane : group) {
        const Buffer& b = *lane->next();
        blocks = std::min(blocks, (b.size - b.used) / kBlock);
      }
      for (std::size_t i = 0; i < k.lanes; ++i) {
        if (i < n) {
          states_[i] = group[i]->stream.h.data();
          data_[i] = group[i]->next()->data + group[i]->next()->used;
        } else {
          states_[i] = spare_.h.data();
          data_[i] = data_[0];
        }
      }
      k.compress(states_.data(), data_.data(), blocks);
      for (Lane* lane : group) {
        lane->next()->used += blocks * kBlock;
        lane->stream.bytes += blocks * kBlock;
      }
    }
    for (Lane* lane : ready_) {
      Buffer& b = *lane->next();
      if (b.size - b.used < kBlock) {
        kernels::update(lane->stream, std::span(b.data + b.used, b.size - b.used), *plan_.one);
        b.used = b.size;
      }
    }
  }

  void complete(Lane& lane) {
    const Digest digest =
        plan_.one != nullptr ? kernels::finish(lane.stream, *plan_.one) : lane.sha->finish();
    finishLane(lane);
    pool_.sink.digested(lane.name, digest);
  }

  void fail(Lane& lane, const plat::Failure& failure) {
    if (plan_.one == nullptr) lane.sha->finish();  // starts the next message afresh
    finishLane(lane);
    pool_.sink.failed(lane.name, failure);
  }

  // The file's outcome is known; its lane is free again once its reads have come back.
  void finishLane(Lane& lane) {
    --held_;
    pool_.release();
    for (auto& b : lane.buf) {
      if (b.state == Buffer::full) b.state = Buffer::idle;
      b.stale = false;
    }
    lane.state = Lane::draining;
    ++draining_;
    if (lane.inFlight == 0) close(lane);
  }

  void close(Lane& lane) {
    lane.file.reset();
    lane.state = Lane::free;
    --draining_;
  }

  Engine::Pool& pool_;
  const Plan& plan_;
  // Declared before the queue, so that it outlives every read the queue may still hold.
  std::unique_ptr<std::byte[]> memory_;
  plat::ReadQueue io_;
  std::vector<Lane> lanes_;
  unsigned held_ = 0;      // files being hashed
  unsigned draining_ = 0;  // lanes waiting for their last reads
  std::vector<plat::ReadQueue::Done> done_;
  std::vector<Lane*> ready_, active_;
  std::vector<std::uint32_t*> states_;
  std::vector<const std::byte*> data_;
  kernels::Stream spare_;  // takes the work of unused lanes
};

void Engine::Pool::start() {
  // Workers ask for files as soon as they run; they wait here until all have been started.
  std::lock_guard lock(mutex);
  plan = makePlan();
  const unsigned n = std::max(1u, plat::processorCount());
  // Enough files in flight to fill the widest kernel, and a few even without one, so that a
  // cold disk gets several reads at once.
  lanes = std::max(plan.widest, 4u);
  chunk = kChunk;
  firstChunk = kFirstLaneChunk;
  if (plat::onRotationalDisk()) {
    // Files read side by side on a spinning disk cost a seek each time the head moves between
    // them: fewer of them, and longer reads.
    lanes = 2;
    chunk = firstChunk = kChunkRotational;
  }
  // On a machine with many processors the large first lanes would add up.
  if (std::size_t{n} * kBuffers * (firstChunk + (lanes - 1) * chunk) > kBufferBudget)
    firstChunk = chunk;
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

void Engine::Pool::run() { Worker(*this).run(); }

Engine::Engine(Sink& sink) : pool_(std::make_unique<Pool>(sink)) {}

Engine::~Engine() {
  {
    std::lock_guard lock(pool_->mutex);
    pool_->closed = true;
  }
  pool_->ready.notify_all();
  for (auto& t : pool_->threads) t.join();
}

void Engine::submit(std::string_view name, std::uint64_t /*size*/) {
  if (pool_->threads.empty()) pool_->start();
  {
    std::lock_guard lock(pool_->mutex);
    pool_->queue.emplace_back(name);
  }
  pool_->ready.notify_one();
}

}  // namespace engine
