// One worker: up to `lanes` files, their reads kept in flight, their blocks hashed side by
// side in the kernels' lanes. One class, its members defined in four files by what they do:
// worker.cpp the loop and the files taken and finished, reads.cpp the reads in flight,
// rounds.cpp what each round hashes and with which kernel, handover.cpp the streams that move
// between workers. What runs once per read or per block is defined in the file of its callers,
// where the compiler can inline it. Only the pool starts a worker (runWorker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/pool.hpp"
#include "kernels/kernels.hpp"
#include "platform/platform.hpp"

namespace engine {

inline constexpr unsigned kBuffers = 2;  // per lane: one being hashed while the next is read
// Less than this left in a file, and moving it to another worker costs more than it saves.
inline constexpr std::uint64_t kMinMove = 1 << 20;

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
  Worker(Engine::Pool& pool, Seat& seat);
  void run();

 private:
  // Files taken and finished (worker.cpp).
  void refill();
  // Begins the file the pool gave, to open or opened; false when it gave none.
  bool begin(Lane& lane, Engine::Pool::Next got, Job& job, Opened& opened);
  void begin(Lane& lane, Job& job);
  void begin(Lane& lane, Opened&& o, bool tell = false);
  void tell();
  static void arrive(Buffer& b, std::uint64_t offset, std::size_t got);
  void complete(Lane& lane);
  void fail(Lane& lane, const plat::Failure& failure);
  void finishLane(Lane& lane);
  void close(Lane& lane);

  // Reads in flight (reads.cpp).
  void reap();
  void arrived(const plat::ReadQueue::Done& d);
  bool anyFull();
  bool copyElsewhere() const;
  std::size_t readSize() const;
  void release(Buffer& b);
  void topUp(Lane& lane);
  void sendOut();

  // The rounds (rounds.cpp).
  void step();
  void pace();
  void hashBlocks();
  void publish();

  // Streams moving between workers (handover.cpp).
  void adopt(Lane& lane, Moving&& m);
  void promise(bool forced);
  void handOverWhenIdle();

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

}  // namespace engine
