// Sharing a tree among runs (--shard K/N): each name is given to one of N runs by a hash of its
// path, the same on every system and in every version, so that N runs started anywhere, or one
// of them run again, take exactly the names the others leave. docs/cluster.md tells how to
// compute it by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "verify/base/request.hpp"

namespace verify {

// The share (1 to n) of a path relative to the folder checked, as the report shows it before
// any escape: '/' between folders, the bytes of its names as they are, a folder's path with a
// '/' after it ("a/b/"). The first 8 bytes of the SHA-256 of those bytes, read as an unsigned
// big-endian number, modulo n, plus 1. Never change it: runs of two versions that shared a
// tree between them would each take names that the other takes too, and leave others to none.
std::uint32_t shareOf(std::string_view path, std::uint32_t n);

// Whether the run of share `shard` takes the name at `path` (see shareOf). Every run takes
// everything of 1/1, the whole tree.
inline bool owns(const Shard& shard, std::string_view path) {
  return shard.n <= 1 || shareOf(path, shard.n) == shard.k;
}

// What the names of a run's temporary files say of the share that wrote them: "3of8", or
// nothing for a run of the whole tree.
std::string shareTag(const Shard& shard);

}  // namespace verify
