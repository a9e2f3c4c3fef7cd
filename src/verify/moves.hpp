// Files moved or renamed, told by their digests: a checksum file whose file is gone, and a new
// file whose bytes have the digest it holds, are one file under a new name.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "digest/digest.hpp"
#include "verify/walk.hpp"

namespace verify {

struct Moves {
  struct Move {
    std::string gone;  // the path it was at
    Digest digest;     // the checksum it keeps
  };
  std::unordered_map<std::string, Move> from;  // by new path
  std::unordered_set<std::string> gone;        // gone paths that moved
  bool empty() const { return from.empty(); }
};

// Reads the checksum files of the plan's gone files and hashes its new files (only where it
// has both), and pairs each new file with a gone one of the same digest. Several gone files
// with one digest, or several new ones, pair in the report's order; those left over pair with
// nothing. A checksum file that cannot be read or is not well formed pairs with nothing.
Moves findMoves(const Plan& plan);

// Folders moved or renamed: a recorded folder that is gone, and a folder not recorded that
// holds checksums, are one folder under a new name when the record names what the system
// calls the same folder (its identity: see plat::folderIdentity). The gone folder's line
// gives way to one at the new name's place.
void findFolderMoves(Plan& plan);

}  // namespace verify
