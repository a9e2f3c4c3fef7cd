// Reading files in fixed-size chunks, optionally read ahead by a helper thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "digest/digest.hpp"
#include "platform/platform.hpp"

// Streams files through a digest in fixed-size chunks, so memory stays flat whatever the
// files' sizes. A large file can be read ahead by a helper thread while this one hashes: the
// copy out of the page cache then runs on a processor that would otherwise be idle, instead
// of adding to the hashing time.
class ChunkReader {
 public:
  // chunk: bytes per read on the hashing thread; readAheadChunk: bytes per read of the helper.
  ChunkReader(std::size_t chunk, std::size_t readAheadChunk);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Feeds the whole of `file` to `sha`, read ahead or not. On failure the digest is left
  // unfinished.
  plat::Failure digest(const plat::File& file, bool readAhead, Sha256& sha);

 private:
  static constexpr std::size_t kSlots = 3;
  struct Slot {
    std::unique_ptr<std::byte[]> data;
    std::size_t size = 0;
    plat::Failure failure;
  };

  plat::Failure digestReadAhead(const plat::File& file, Sha256& sha);
  void run();

  const std::size_t chunk_;
  const std::size_t readAheadChunk_;
  std::unique_ptr<std::byte[]> buffer_;
  Slot slots_[kSlots];  // allocated with the first file read ahead
  std::mutex mutex_;
  std::condition_variable changed_;
  const plat::File* file_ = nullptr;  // the file being read ahead; null when the helper is idle
  // Slots read and not yet hashed. Changed under the mutex only; atomic so that the helper
  // can watch it without the lock while it waits for a free slot.
  std::atomic<std::size_t> filled_{0};
  std::size_t readAt_ = 0, hashAt_ = 0;
  bool stop_ = false;
  std::thread helper_;
};

// Read size on the hashing thread: the digest's speed does not depend on it (see
// bench/digest_bench); 256 KiB keeps the buffer in a core's L2 cache and the read calls few.
inline constexpr std::size_t kReadChunk = 256 * 1024;
// The helper reads larger pieces, since every hand-over between the threads costs a wake-up.
inline constexpr std::size_t kReadAheadChunk = 1024 * 1024;
// Files from this size on are worth reading ahead when a processor is free.
inline constexpr std::int64_t kReadAheadFrom = 8 * 1024 * 1024;
