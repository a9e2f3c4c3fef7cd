#include <chrono>
#include <system_error>

#include "engine/reader.hpp"

ChunkReader::ChunkReader(std::size_t chunk, std::size_t readAheadChunk)
    : chunk_(chunk), readAheadChunk_(readAheadChunk), buffer_(new std::byte[chunk]) {}

ChunkReader::~ChunkReader() {
  if (!helper_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

plat::Failure ChunkReader::digest(const plat::File& file, bool readAhead, Sha256& sha) {
  if (readAhead) return digestReadAhead(file, sha);
  const std::span<std::byte> buffer(buffer_.get(), chunk_);
  for (;;) {
    std::size_t got = 0;
    if (auto f = plat::readSome(file, buffer, got)) return f;
    if (got == 0) return {};
    sha.update(buffer.first(got));
  }
}

// The helper fills the slots in ring order while this thread hashes them in the same order;
// `filled_` says how many are ready. A slot holding the end of the file (size 0) or a failure
// is the helper's last for this file, so the file is no longer touched once it is consumed.
plat::Failure ChunkReader::digestReadAhead(const plat::File& file, Sha256& sha) {
  if (!helper_.joinable()) {
    if (!slots_[0].data)
      for (auto& s : slots_) s.data.reset(new std::byte[readAheadChunk_]);
    try {
      helper_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return digest(file, false, sha);  // no thread to spare: read it here
    }
  }
  {
    std::lock_guard lock(mutex_);
    file_ = &file;
  }
  changed_.notify_all();
  for (;;) {
    Slot* slot;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return filled_ > 0; });
      slot = &slots_[hashAt_];
    }
    const bool last = slot->size == 0;
    const plat::Failure failure = slot->failure;
    if (!last) sha.update(std::span(slot->data.get(), slot->size));
    {
      std::lock_guard lock(mutex_);
      hashAt_ = (hashAt_ + 1) % kSlots;
      --filled_;
    }
    changed_.notify_all();
    if (last) return failure;
  }
}

void ChunkReader::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (file_ != nullptr && filled_ == kSlots) {
      // All slots full: the hasher frees one every chunk's hashing time (under a millisecond).
      // Sleeping on the condition here would have the scheduler wake this thread on the
      // hasher's own processor, where the two then take turns (measured: 14% slower on one
      // large file). Yielding instead keeps it running on the free processor, and gives way
      // at once to anything else that wants to run there.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (filled_.load() == kSlots && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      lock.lock();
    }
    changed_.wait(lock, [this] { return stop_ || (file_ != nullptr && filled_ < kSlots); });
    if (stop_) return;
    const plat::File& file = *file_;
    Slot& slot = slots_[readAt_];
    lock.unlock();
    slot.failure = plat::readSome(file, std::span(slot.data.get(), readAheadChunk_), slot.size);
    if (slot.failure) slot.size = 0;
    lock.lock();
    if (slot.size == 0) file_ = nullptr;
    readAt_ = (readAt_ + 1) % kSlots;
    ++filled_;
    changed_.notify_all();
  }
}
