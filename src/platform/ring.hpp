// The background half of ReadQueue, one implementation per system: io_uring on Linux
// (ring_uring.cpp), none elsewhere (ring_none.cpp).
#pragma once

#include "platform/platform.hpp"

namespace plat {

// Null where reads cannot run in the background; the queue then reads at once.
ReadQueue::Ring* openRing(unsigned depth);
void closeRing(ReadQueue::Ring* ring);
void ringQueue(ReadQueue::Ring* ring, const File& file, std::uint64_t offset,
               std::span<std::byte> into, std::uint64_t tag, bool background);
// Submits, waits for one read to finish when asked, and appends every finished one.
void ringReap(ReadQueue::Ring* ring, std::vector<ReadQueue::Done>& out, bool wait);

}  // namespace plat
