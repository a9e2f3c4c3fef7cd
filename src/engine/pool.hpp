// The workers' common ground: the files waiting, each worker's share of what is left to hash,
// and the streams that move from a busy worker to an idle one. Everything a worker does with
// its own files lives in worker.hpp and the files it names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/queue.hpp"
#include "kernels/kernels.hpp"
#include "platform/buffers.hpp"
#include "platform/iopool.hpp"

namespace engine {

// The kernels a run hashes with: ours when the CPU has a SIMD or SHA kernel (or a test build
// forces one), libcrypto / CNG otherwise.
struct Plan {
  const kernels::Kernel* forced = nullptr;  // test builds only: this kernel for every round
  const kernels::Kernel* one = nullptr;     // null: hash through the Sha256 facade
  unsigned widest = 1;
  // Up to this many streams, the kernels that serve them are one-stream kernels, interleaved
  // or not, which gain nothing from small pieces.
  unsigned narrow = 1;
  // What a byte costs hashed alone, against one hashed in the widest kernel with all its lanes
  // full, by the kernels' own timing at the start of the run (3.5 with AVX-512 beside SHA-NI).
  double alone = 1.0;

  const kernels::Kernel& kernelFor(unsigned streams) const {
    return forced != nullptr ? *forced : *kernels::bestFor(streams);
  }
};

// How the read buffers are laid out: two per lane of `chunk` bytes on every worker, and
// `bigBuffers` of `bigChunk` bytes for all workers together, which a lane borrows for a
// larger read while it has one in flight. Only a worker that hashes a few streams reads
// large pieces, and while many workers do, each has few: so the large buffers go where the
// streams are instead of being split among workers that do not use them (a 15-processor
// machine had none left per worker, and a file alone on its worker was read in 64 KiB pieces
// on its own processor).
struct Layout {
  unsigned lanes = 1;
  unsigned bigBuffers = 0;
  std::size_t chunk = 0;
  std::size_t bigChunk = 0;

  std::size_t bytesPerWorker() const;
  std::size_t bytesInAll(unsigned workers) const;
};

// The buffers of all workers together stay within a fixed budget, whatever the number of
// processors: fewer large buffers first, then smaller pieces, then fewer lanes. Never more
// than `mostLanes` lanes: what the descriptors allow (seatingFor).
Layout layoutFor(unsigned workers, unsigned widest, bool rotational,
                 unsigned mostLanes = kernels::kMaxLanes);

// What a worker holds open beside its lanes: its ring of reads, and the files its sink holds at
// once (a checksum file and the one it replaces, or one being read).
inline constexpr unsigned kHeldBesideLanes = 3;

// How many workers, and lanes at most for each, the descriptors left for the workers allow:
// a worker per processor as long as each gets one lane, then as many lanes each as fit, up to
// `lanes`. Never less than one worker with one lane.
struct Seating {
  unsigned workers = 1;
  unsigned lanes = 1;
};
Seating seatingFor(std::size_t descriptors, unsigned processors, unsigned lanes);

// A file on its way from one worker to another, between two reads: all that the next worker
// needs to go on where the last one stopped.
struct Moving {
  std::string name;
  plat::File file;
  std::uint64_t hashed = 0;  // bytes hashed, and where reading goes on
  std::uint64_t known = 0;   // bytes the file is known to hold
  plat::Stamp opened;        // the file's when it was opened
  kernels::Stream stream;
  std::unique_ptr<Sha256> sha;  // when the run hashes through libcrypto / CNG
};

// Files opened ahead of the workers, where the file system is slow: as many as the I/O threads
// can wait on, each with a first piece read into a buffer of kFirstPiece bytes.
inline constexpr unsigned kAhead = plat::io::kMostThreads;
inline constexpr std::size_t kFirstPiece = 64 * 1024;
inline constexpr std::size_t kAheadBytes = kAhead * kFirstPiece;

// A file opened ahead of the workers on an I/O thread, where the file system is slow, with
// its first piece read: a worker begins with bytes to hash instead of waiting round trips.
struct Opened {
  std::string name;
  std::uint64_t size = 0;  // as listed
  plat::File file;
  plat::Stamp stamp;           // the file's when it was opened
  plat::Failure failure;       // opening it or reading its first piece
  std::byte* first = nullptr;  // the pool's buffer, given back once hashed
  std::size_t got = 0;
  bool whole = false;  // a read found the end after `got` bytes
};

// What the other workers can see of one worker.
struct Seat {
  std::byte* buffers = nullptr;         // the worker's Layout::bytesPerWorker() of read buffers
  std::atomic<std::uint64_t> bytes{0};  // left to hash in the files it holds
  // The same, with the bytes of a file hashed mostly on its own (a heavy one) counted at what
  // they cost there: the measure of the worker's share.
  std::atomic<std::uint64_t> load{0};
  std::atomic<unsigned> movable{0};  // files it holds with enough left to be worth moving
  std::atomic<bool> asked{false};    // an idle worker waits for one of them
};

struct Engine::Pool {
  explicit Pool(Sink& s) : sink(s) {}
  ~Pool();

  // Under a tight limit on processes or threads, the run goes on with the workers it got;
  // only when it gets none is that a failure.
  void start();
  void submit(std::string_view name, std::uint64_t size);

  enum class Next : std::uint8_t { nothing, file, opened, moving, end };
  // A waiting file for a worker that holds files already, if its share of the bytes left
  // allows one more: opened ahead where the file system is slow, else to open. Never waits.
  Next take(const Seat& seat, Job& job, Opened& opened);

  // For a worker that holds nothing: the next waiting file (to open, or opened), else a stream
  // taken over from the busiest worker, waiting for either. `end` once neither can come any
  // more.
  Next next(Seat& seat, Job& job, Opened& opened, Moving& moving);

  // The buffer of an opened file's first piece, once hashed.
  void giveBack(std::byte* first);

  // A file a worker took but could not open for want of descriptors, while it holds files of
  // its own: it waits again with the others.
  void putBack(Job&& job);

  // A large buffer for one read, or null when all are out; and one given back.
  std::byte* borrowBig();
  void giveBackBig(std::byte* buffer);

  // A worker that was asked for a stream gives it up, or gives up looking for one.
  void handOver(Moving&& moving);
  void handOverDropped();
  // A worker's Seat::movable went from below 2 to 2 or more or back, or it turned down a
  // request: idle workers look at the seats again. Stores to Seat::movable before it are seen.
  void movableChanged();
  std::atomic<unsigned> handing{0};  // streams promised, not yet handed over

  Sink& sink;
  Plan plan;
  Layout layout;
  std::atomic<unsigned> idle{0};  // workers waiting in next()

 private:
  Seat* busiest(const Seat& self) const;
  // Where the file system is slow, keeps files opening ahead of the workers on I/O threads.
  // Called without the lock.
  void openAhead();
  void openOne(Job job, std::byte* first);
  // The next file opened ahead, if there is one. Under the lock.
  bool popOpened(Opened& opened);
  // Whether the workers have all there will be. Under the lock.
  bool drained() const { return queue_.empty() && opened_.empty() && opening_ == 0; }
  // Brings waiting_ and waitingBytes_ up to date after a change of the files waiting. Under
  // the lock.
  void recount();
  // The bytes left to hash, waiting or held, as the workers last published them.
  std::uint64_t leftInAll() const;

  std::mutex mutex_;
  std::condition_variable ready_;
  FileQueue queue_;
  // What take() reads without the lock: whether a file waits (queued or opened ahead), and
  // the listed bytes of those waiting or opening.
  std::atomic<bool> waiting_{false};
  std::atomic<std::uint64_t> waitingBytes_{0};
  std::vector<Moving> moving_;
  std::deque<Opened> opened_;
  unsigned opening_ = 0;          // files on I/O threads
  std::uint64_t aheadBytes_ = 0;  // listed bytes of those and of opened_
  std::unique_ptr<std::byte[]> firstMemory_;
  std::vector<std::byte*> firsts_;  // free first-piece buffers
  bool closed_ = false;
  std::vector<std::unique_ptr<Seat>> seats_;  // one per processor, made before any worker runs
  std::atomic<unsigned> workers_{0};          // workers started, or to be
  // Every worker's read buffers in one block, on large pages where the system has them, with
  // the large ones after them.
  plat::BufferMemory buffers_;
  std::mutex bigMutex_;
  std::vector<std::byte*> bigFree_;
  std::vector<std::thread> threads_;
};

// Whether a worker that holds files with `held` bytes left to hash (its Seat::load) takes one
// of `size` bytes more, when `left` bytes are left in all, waiting or held, among `workers`.
// The bytes left are shared out evenly: a worker at its share takes no more, however small the
// next file, so that a few large files spread over all processors, and a worker that hashes a
// large file mostly alone takes fewer of the small ones beside it.
bool takesMore(std::uint64_t held, std::uint64_t size, std::uint64_t left, std::size_t workers);

// Runs one worker until the pool has nothing more for it.
void runWorker(Engine::Pool& pool, Seat& seat);

}  // namespace engine
