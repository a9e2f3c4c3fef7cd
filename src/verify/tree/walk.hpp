// The first half of a check: every folder listed (with recursion, the whole tree), and every
// name that gets a line put in the report's order, as far as the listings tell its verdict:
// the plan (plan.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/format.hpp"
#include "verify/base/request.hpp"
#include "verify/tree/order.hpp"  // pathBefore()
#include "verify/tree/plan.hpp"

namespace verify {

// What a run that keeps checksum files current asks of the walk.
struct Keeping {
  bool on = false;  // --update or --add: checksum files are written
  // --add: files whose checksum file is regular, of a well-formed length and not older than
  // the file (by more than the slack) are not looked at again: they get no line.
  bool changedOnly = false;
};

class Exclusions;
class FileList;

// What part of the tree a run takes: with --shard the names of its share (shard.hpp), with
// --files-from the paths listed.
struct Scope {
  Shard shard;
  const FileList* list = nullptr;
  // Files of this size or more without a checksum file get no line (the sweep's, or
  // --max-size's); the plan counts them. One with a checksum file is checked whatever its size.
  std::int64_t sizeLimit = kSizeLimit;
};

// Lists the current folder, shown in reports as `shown`, and with `recursive` every folder
// below it, never through a link and never into a checksums256 folder. Without `recursive`,
// a missing checksums256 of the folder checked is reported with how to begin; with it, such a
// folder's files are all new. Sources get their stamps (sizes) from the walk in the folders
// walked while the names listed so far are at most `sized`; past that, the engine learns
// them as it opens the files. When `keeping` is on, a folder without checksums256 is never
// an error, and the temporary files found in checksums256 folders are put in the plan, for the
// run to remove those left by a run that was killed: the walk itself changes nothing.
// Names that `exclusions` leaves out are not looked at: no line, their checksum files neither
// checked nor removed, a folder not entered, and a recorded folder whose checksums may all lie
// in what is left out not missed.
//
// Of the names the scope leaves out, none is opened, hashed or given a line. With a list, only
// the folders on the way to the paths listed are read, and a path listed that is not there
// gets a line of its own; `recursive` then takes listed folders with all below them, and
// files listed in subfolders are checked against their own folder's checksums256 either way.
// With a share, every folder is read as a whole, since its names are spread over every share:
// the lines and the reports about folders (by the folder's path, "a/b/") are the share's own,
// a report about FOLDER itself is every share's, and the gone checksum files of the whole
// tree are kept in the plan, and where there are any the other shares' new files too, so that
// moves pair as in a run of the whole tree (see moves.hpp).
//
// With a `sink`, the stretches go to it as the walk settles their place in the order, and the
// plan keeps neither them nor the folders whose stretches it took, nor what moves of folders
// are found by: what the walk holds at once is the folders on the way to the one it is in,
// and the stretches of a recorded folder in which no checksum file was found yet (whose
// report of being missing would go before them).
Plan walk(const std::string& shown, bool recursive, std::size_t sized, const Keeping& keeping = {},
          const Exclusions* exclusions = nullptr, const Scope& scope = {}, Sink* sink = nullptr);

}  // namespace verify
