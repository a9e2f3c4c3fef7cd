#include "engine/pool.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "platform/report.hpp"

namespace engine {

namespace {

constexpr unsigned kBuffers = 2;  // per lane: one being hashed while the next is read
// Bytes per read. Small enough that a worker's sixteen fresh pieces (1 MiB) are still in its
// processor's L2 cache when the kernel reads them after the copy out of the page cache
// (measured on 256 x 4 MiB: 0.25 s with 256 KiB pieces, 0.20 s with 32-128 KiB).
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMinChunk = 2 * 1024;
// Larger reads for the files that the one-stream kernels hash, which gain nothing from small
// pieces: alone on its worker a file is read ahead on a free processor, where every piece
// handed over costs a wake-up on each side (measured on a 2 GiB file: 90% of one core's
// hashing speed with 256 KiB pieces, 95-97% with 1 MiB).
constexpr std::size_t kBigChunk = 1024 * 1024;
constexpr unsigned kNarrowest = 4;  // the most streams the SHA-NI kernels interleave
constexpr std::size_t kChunkRotational = 1024 * 1024;
// All workers together, beside the first pieces of files opened ahead: 32 MiB in all.
constexpr std::size_t kBufferBudget = 32 * 1024 * 1024 - kAheadBytes;
// An idle worker looks again this often for a stream to take over: the busy workers do not
// tell when one of theirs becomes worth taking.
constexpr auto kLookAgain = std::chrono::milliseconds(1);

Plan makePlan() {
  Plan plan;
  // Test builds may act as a CPU without some of them; only the first plan of a run can.
  if (const char* words = faults::leftOutKernels()) kernels::leaveOut(words);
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
  while (plan.narrow < kernels::kMaxLanes && plan.kernelFor(plan.narrow + 1).lanes <= kNarrowest)
    ++plan.narrow;
  plan.alone =
      std::max(1.0, kernels::speedOf(plan.kernelFor(plan.widest)) / kernels::speedOf(*plan.one));
  return plan;
}

}  // namespace

std::size_t Layout::bytesPerWorker() const {
  return kBuffers * lanes * chunk + bigBuffers * bigChunk;
}

Layout layoutFor(unsigned workers, unsigned widest, bool rotational) {
  Layout l;
  // Enough files in flight to fill the widest kernel, and a few even without one, so that a
  // cold disk gets several reads at once.
  l.lanes = std::max(widest, 4u);
  l.chunk = kChunk;
  l.bigChunk = kBigChunk;
  if (rotational) {
    // Files read side by side on a spinning disk cost a seek each time the head moves between
    // them: fewer of them, and longer reads.
    l.lanes = 2;
    l.chunk = l.bigChunk = kChunkRotational;
  }
  const std::size_t budget = kBufferBudget / std::max(1u, workers);
  while (l.bytesPerWorker() > budget && l.chunk > kMinChunk) l.chunk /= 2;
  while (l.bytesPerWorker() > budget && l.lanes > 1) --l.lanes;
  // Two for each stream that the widest SHA-NI kernel interleaves, as far as the budget goes.
  l.bigBuffers = 0;
  while (l.bigBuffers < kBuffers * kNarrowest && l.bytesPerWorker() + l.bigChunk <= budget)
    ++l.bigBuffers;
  if (l.bigBuffers == 0) l.bigChunk = l.chunk;
  return l;
}

void Engine::Pool::start() {
  plan = makePlan();
  const unsigned n = std::max(1u, plat::processorCount());
  layout = layoutFor(n, plan.widest, plat::onRotationalDisk());
  seats_.reserve(n);
  for (unsigned i = 0; i < n; ++i) seats_.push_back(std::make_unique<Seat>());
  // Workers ask for files as soon as they run; they wait here until all have been started.
  std::lock_guard lock(mutex_);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([this, &seat = *seats_[i]] { runWorker(*this, seat); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) panicMessage("start thread: " + plat::errorText(e.code()));
      break;
    }
  }
  // Seats without a worker hold nothing and are never asked for anything.
  seats_.resize(threads_.size());
}

Engine::Pool::~Pool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Engine::Pool::submit(std::string_view name, std::uint64_t size) {
  if (threads_.empty()) start();
  {
    std::lock_guard lock(mutex_);
    queue_.push(name, size);
  }
  ready_.notify_one();
  openAhead();
}

void Engine::Pool::openAhead() {
  if (!plat::io::slow()) return;
  std::vector<std::pair<Job, std::byte*>> go;
  {
    std::lock_guard lock(mutex_);
    if (!firstMemory_) {
      firstMemory_ = std::make_unique<std::byte[]>(kAhead * kFirstPiece);
      for (unsigned i = 0; i < kAhead; ++i) firsts_.push_back(firstMemory_.get() + i * kFirstPiece);
    }
    while (!firsts_.empty() && !queue_.empty()) {
      Job job;
      queue_.pop(job);
      aheadBytes_ += job.size;
      ++opening_;
      go.emplace_back(std::move(job), firsts_.back());
      firsts_.pop_back();
    }
  }
  // Posted without the lock: where no thread can be started, the task runs right here.
  for (auto& [job, first] : go)
    plat::io::post(
        [this, job = std::move(job), first = first]() mutable { openOne(std::move(job), first); });
}

// On an I/O thread: the open, the reads of the first piece (up to the end for a small file),
// and the sink's own work for the file, each a round trip that now waits beside the others.
void Engine::Pool::openOne(Job job, std::byte* first) {
  Opened o;
  o.name = std::move(job.name);
  o.size = job.size;
  o.first = first;
  if (auto f = plat::openSource(o.name, o.file, o.stamp)) {
    o.failure = f;
  } else {
    while (o.got < kFirstPiece) {
      std::size_t got = 0;
      if (auto e =
              plat::readPiece(o.file, o.got, std::span(first + o.got, kFirstPiece - o.got), got)) {
        o.failure = e;
        o.file.reset();
        break;
      }
      if (got == 0) {
        o.whole = true;
        break;
      }
      o.got += got;
    }
  }
  sink.opening(o.name);
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(o));
  }
  ready_.notify_one();
  openAhead();
  // The last touch of the pool: a worker that sees nothing left may end the run at once.
  std::lock_guard lock(mutex_);
  if (--opening_ == 0) ready_.notify_all();
}

bool Engine::Pool::popOpened(Opened& opened) {
  if (opened_.empty()) return false;
  opened = std::move(opened_.front());
  opened_.pop_front();
  aheadBytes_ -= opened.size;
  return true;
}

void Engine::Pool::giveBack(std::byte* first) {
  {
    std::lock_guard lock(mutex_);
    firsts_.push_back(first);
  }
  openAhead();
}

bool takesMore(std::uint64_t held, std::uint64_t size, std::uint64_t left, std::size_t workers) {
  const std::uint64_t share = left / std::max<std::size_t>(workers, 1);
  // When all that is left is empty files, there are no bytes to share.
  if (share == 0) return true;
  // Nearer the share with the file than without it. A worker that has hashed a little of its
  // files while another has not yet started is no further below its share than that: taking
  // one more there would leave the other worker one short (six files shared 4 + 2).
  return held + size / 2 <= share;
}

Engine::Pool::Next Engine::Pool::take(const Seat& seat, Job& job, Opened& opened) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && opened_.empty()) return Next::nothing;
    std::uint64_t left = queue_.bytes() + aheadBytes_;
    for (const auto& s : seats_) left += s->load.load(std::memory_order_relaxed);
    const std::uint64_t size = opened_.empty() ? queue_.nextSize() : opened_.front().size;
    if (!takesMore(seat.load.load(std::memory_order_relaxed), size, left, seats_.size()))
      return Next::nothing;
    if (popOpened(opened)) return Next::opened;
    if (!plat::io::slow()) return queue_.pop(job) ? Next::file : Next::nothing;
  }
  openAhead();
  return Next::nothing;
}

Seat* Engine::Pool::busiest(const Seat& self) const {
  Seat* best = nullptr;
  std::uint64_t most = 0;
  for (const auto& s : seats_) {
    if (s.get() == &self || s->movable.load(std::memory_order_relaxed) < 2) continue;
    const std::uint64_t bytes = s->bytes.load(std::memory_order_relaxed);
    if (best == nullptr || bytes > most) {
      best = s.get();
      most = bytes;
    }
  }
  return best;
}

Engine::Pool::Next Engine::Pool::next(Seat& seat, Job& job, Opened& opened, Moving& moving) {
  std::unique_lock lock(mutex_);
  idle.fetch_add(1, std::memory_order_relaxed);
  for (;;) {
    if (popOpened(opened)) {
      idle.fetch_sub(1, std::memory_order_relaxed);
      return Next::opened;
    }
    if (!queue_.empty()) {
      if (!plat::io::slow()) {
        queue_.pop(job);
        break;
      }
      lock.unlock();
      openAhead();
      lock.lock();
      if (!opened_.empty()) continue;
    }
    if (!moving_.empty()) {
      moving = std::move(moving_.back());
      moving_.pop_back();
      idle.fetch_sub(1, std::memory_order_relaxed);
      return Next::moving;
    }
    // One stream asked for at a time: the worker that gets it is idle no longer.
    Seat* victim = busiest(seat);
    if (victim != nullptr && handing.load() == 0) victim->asked.store(true);
    if (closed_ && drained() && victim == nullptr && handing.load() == 0) {
      idle.fetch_sub(1, std::memory_order_relaxed);
      return Next::end;
    }
    ready_.wait_for(lock, kLookAgain);
  }
  idle.fetch_sub(1, std::memory_order_relaxed);
  return Next::file;
}

void Engine::Pool::handOver(Moving&& m) {
  {
    std::lock_guard lock(mutex_);
    moving_.push_back(std::move(m));
    handing.fetch_sub(1);
  }
  ready_.notify_all();
}

void Engine::Pool::handOverDropped() {
  {
    std::lock_guard lock(mutex_);
    handing.fetch_sub(1);
  }
  ready_.notify_all();
}

Engine::Engine(Sink& sink) : pool_(std::make_unique<Pool>(sink)) {}

Engine::~Engine() = default;

void Engine::submit(std::string_view name, std::uint64_t size) { pool_->submit(name, size); }

}  // namespace engine
