// The workers' common ground: the files waiting, each worker's share of what is left to hash,
// and the streams that move from a busy worker to an idle one. Everything a worker does with
// its own files lives in worker.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/queue.hpp"
#include "kernels/kernels.hpp"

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

  const kernels::Kernel& kernelFor(unsigned streams) const {
    return forced != nullptr ? *forced : *kernels::bestFor(streams);
  }
};

// How a worker's read buffers are laid out: two per lane of `chunk` bytes, and `bigBuffers`
// of `bigChunk` bytes that any lane borrows for a larger read while it has one in flight.
struct Layout {
  unsigned lanes = 1;
  unsigned bigBuffers = 0;
  std::size_t chunk = 0;
  std::size_t bigChunk = 0;

  std::size_t bytesPerWorker() const;
};

// The buffers of all workers together stay within a fixed budget, whatever the number of
// processors: fewer large buffers first, then smaller pieces, then fewer lanes.
Layout layoutFor(unsigned workers, unsigned widest, bool rotational);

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

// What the other workers can see of one worker.
struct Seat {
  std::atomic<std::uint64_t> bytes{0};  // left to hash in the files it holds
  std::atomic<unsigned> movable{0};     // files it holds with enough left to be worth moving
  std::atomic<bool> asked{false};       // an idle worker waits for one of them
};

struct Engine::Pool {
  explicit Pool(Sink& s) : sink(s) {}
  ~Pool();

  // Under a tight limit on processes or threads, the run goes on with the workers it got;
  // only when it gets none is that a failure.
  void start();
  void submit(std::string_view name, std::uint64_t size);

  // A waiting file for a worker that holds files already, if its share of the bytes left
  // allows one more; never waits.
  bool take(const Seat& seat, Job& job);

  enum class Next : std::uint8_t { file, moving, end };
  // For a worker that holds nothing: the next waiting file, else a stream taken over from the
  // busiest worker, waiting for either. `end` once neither can come any more.
  Next next(Seat& seat, Job& job, Moving& moving);

  // A worker that was asked for a stream gives it up, or gives up looking for one.
  void handOver(Moving&& moving);
  void handOverDropped();
  std::atomic<unsigned> handing{0};  // streams promised, not yet handed over

  Sink& sink;
  Plan plan;
  Layout layout;
  std::atomic<unsigned> idle{0};  // workers waiting in next()

 private:
  Seat* busiest(const Seat& self) const;

  std::mutex mutex_;
  std::condition_variable ready_;
  FileQueue queue_;
  std::vector<Moving> moving_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Seat>> seats_;
  std::vector<std::thread> threads_;
};

// Runs one worker until the pool has nothing more for it.
void runWorker(Engine::Pool& pool, Seat& seat);

}  // namespace engine
