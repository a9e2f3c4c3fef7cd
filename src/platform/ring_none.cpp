// No background reads on this system: ReadQueue reads each file piece when it is queued.
#include "platform/ring.hpp"

namespace plat {

ReadQueue::Ring* openRing(unsigned) { return nullptr; }
void closeRing(ReadQueue::Ring*) {}
void ringQueue(ReadQueue::Ring*, const File&, std::uint64_t, std::span<std::byte>, std::uint64_t,
               bool) {}
void ringReap(ReadQueue::Ring*, std::vector<ReadQueue::Done>&, bool) {}

}  // namespace plat
