// The records of folders that hold checksums (NAME.folder in the parent's checksums256), made
// right at the end of a run that writes: a folder that now holds checksums is recorded (one
// whose every write failed is not), and a recorded folder that this run left without any (its
// last file moved out, or pruned) is no longer, so that the next check does not take a tidy-up
// or a failed write for lost data.
#pragma once

#include <string>
#include <vector>

#include "verify/store/store.hpp"

namespace verify {

// The records of folders (NAME.folder) that a run keeping checksums settles at its end.
struct Records {
  // Folders ("a/b/") that hold checksums, in them or below, and are not yet recorded in their
  // parent's checksums256.
  std::vector<std::string> make;
  // Folders that hold none yet, to be recorded once this run has written a checksum file in
  // them, or recorded a folder below them: a write that failed backs no record.
  std::vector<std::string> expect;
  // With --shard: folders moved whole whose move is another share's to tell; that share moves
  // the record, and no other share may record the folder before it has.
  std::vector<std::string> leave;
  // Folders where the exclusions leave out a folder below, which may hold checksums that the
  // run did not look at: their records stay.
  std::vector<std::string> hidden;
};

// `records`: the folders the walk found holding checksums, or about to, and not yet recorded;
// with --shard, those this share must leave as they are; those whose records stay. Returns
// the report lines of what could not be written or removed.
std::vector<std::string> settleRecords(Store& store, const Records& records);

}  // namespace verify
