// Files moved or renamed, told by their digests: a checksum file whose file is gone, and a new
// file whose bytes have the digest it holds, are one file under a new name.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "digest/digest.hpp"
#include "verify/base/record.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

struct Moves {
  using Move = verify::Move;
  std::unordered_map<std::string, Move> from;  // by new path
  std::unordered_set<std::string> gone;        // gone paths that moved
  bool empty() const { return from.empty(); }
};

// Reads the checksum files of the plan's gone files and hashes its new files (only where it
// has both), and pairs each new file with a gone one of the same digest. Several gone files
// with one digest, or several new ones, pair in the report's order; those left over pair with
// nothing. A checksum file that cannot be read or is not well formed pairs with nothing.
// Runs after findFolderMoves: a gone file whose checksum file moved with a folder moved whole
// was under that folder's old name, which its move tells.
//
// With --shard, the plan holds the gone files and new files of every share, so that each
// share pairs them as a run of the whole tree does; its check then tells only its own names.
// A move between two shares is the new name's: that share renames the old checksum file to
// the new name and writes it there, and the old name's share tells nothing of it. Shares at
// work together see some moves already taken over: a gone file whose checksum file went
// meanwhile is in `gone` (no line), and a new file that has a checksum file by then pairs with
// nothing, so that what is left pairs as in a run of the whole tree.
Moves findMoves(const Plan& plan);

// Folders moved or renamed: a recorded folder that is gone, and a folder not recorded that
// holds checksums, are one folder under a new name when the record names what the system
// calls the same folder (its identity: see plat::folderIdentity). The gone folder's line
// gives way to one at the new name's place; with --shard, that line is the share's of the new
// path, and no share tells the old one. A gone folder whose record names a folder recorded now
// was told moved already (by shares, which leave the old record for a while): no line.
void findFolderMoves(Plan& plan);

// Whether the folder's checksums256 holds no checksum file nor record, as once the shares of
// its files' new names have taken every checksum file out of it (one that cannot be listed
// holds none); `listed`, where given, says whether it could be.
bool holdsNoChecksums(const std::string& folder, bool* listed = nullptr);

}  // namespace verify
