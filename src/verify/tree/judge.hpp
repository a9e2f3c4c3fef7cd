// What the listings tell of each name of a folder, once its checksum folder is read: a source
// to hash, a new file, a folder to walk, or nothing that gets a line; and the stamps that the
// engine and the progress line want, where the walk takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/format.hpp"
#include "platform/platform.hpp"
#include "verify/tree/choice.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

// A regular file whose listing gave its kind but not its size (POSIX): its stamp is taken with
// the first ones, while the checksum folder is read.
inline bool stampedFirst(const plat::Entry& e) {
  return e.kind == plat::Kind::file && !e.hasMetadata;
}

// What the judging of one folder's names goes by.
struct Judging {
  const std::string& path;  // the folder's ("" or "a/b/")
  const Choice& choice;
  bool descends = false;     // folders below may be walked: -r, or a list
  bool changedOnly = false;  // --add: checksum files that need no new look get no line
  bool sized = false;        // the walk takes the stamps of the folder's files
  bool judged = false;       // the checksum folder was read: its files' verdicts can be told
  std::int64_t sizeLimit = kSizeLimit;  // files of this size or more get no checksum
};

// Judges the items `names` of the folder (those whose checksum files are marked already), and
// writes what they are into their facts. Most are known by now; links, gone sources, new files
// without a stamp and names whose kind the listing did not tell take a system call each,
// spread over every processor.
void judgeNames(const Judging& judging, const std::vector<std::byte*>& names);

// With --shard, once the whole tree is walked: where it has gone checksum files, the other
// shares' names without a checksum file are judged, and those the run would hash (below
// `sizeLimit`) kept for moves; else they are let go of.
void judgeOthers(Plan& plan, std::int64_t sizeLimit);

}  // namespace verify
