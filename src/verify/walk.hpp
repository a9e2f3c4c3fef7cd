// The first half of a check: every folder listed (with recursion, the whole tree), and every
// name that gets a line put in the report's order, as far as the listings tell its verdict.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "sweep/listing.hpp"
#include "verify/options.hpp"

namespace verify {

// What the listings tell of a name.
enum class Listed : std::uint8_t {
  nothing,   // no line: not selected, no checksum file
  fresh,     // selected by the sweep's rules, no checksum file: NEW
  checksum,  // has a checksum file: its source is to be hashed
};

// The walk's own bytes in each item of a folder's listing.
struct Facts {
  Listed listed = Listed::nothing;
  bool folder = false;           // to be walked
  bool checksumRegular = false;  // the listing said its checksum file is a regular file
  bool gone = false;             // a checksum file whose file the folder's listing lacks
  bool other = false;            // another share's name (--shard): no line in this run
  plat::Stamp stamp;             // the file's, where the walk took it
};
inline constexpr std::size_t kFactsBytes = 2 + sizeof(plat::Stamp);  // packed, no padding

Facts factsOf(const Listing::Item& item);

struct Folder {
  std::string path;  // relative to the folder checked, with a '/' after it; empty for that one
  Listing listing{kFactsBytes};
  std::vector<std::byte*> lines;  // the items that get a line, in ascending order of names
  // With --shard, where moves are looked for: the other shares' names without a checksum
  // file that the sweep would hash (Listed::fresh).
  std::vector<std::byte*> others;
};

// A stretch of the report: lines of one folder, the report of a folder that cannot be listed,
// or a recorded subfolder whose checksums are gone.
struct Segment {
  const Folder* folder = nullptr;  // null for a report
  std::size_t from = 0, to = 0;    // of folder->lines
  std::string at;                  // a report's place in the order: its folder's path
  std::string report;              // the whole line for standard error
  bool missing = false;            // a recorded folder: `at` is gone, or holds no checksum
  std::string movedFrom;           // a recorded folder found again at `at`: where it was
  // No line: a missing folder told as moved instead, or (--shard) another share's.
  bool dropped = false;
  plat::Failure absent;  // --files-from: `at` names a file that is not there, and why
};

// The records of folders (NAME.folder) that a run keeping checksums settles at its end.
struct Records {
  // Folders ("a/b/") that hold checksums, or are about to, and are not yet recorded in their
  // parent's checksums256.
  std::vector<std::string> make;
  // With --shard: folders moved whole whose move is another share's to tell; that share moves
  // the record, and no other share may record the folder before it has.
  std::vector<std::string> leave;
};

struct Plan {
  std::vector<std::unique_ptr<Folder>> folders;
  std::vector<Segment> segments;  // in the report's order
  std::size_t files = 0;          // names with a checksum file
  std::uint64_t bytes = 0;        // their sources' sizes, as far as they were taken
  std::size_t fresh = 0;          // names without a checksum file that get a line
  // Paths of checksum files whose file the listings lack; with --shard of every share.
  std::vector<std::string> gone;
  // Keeping checksums with recursion: the records to settle at the end (records.hpp).
  Records markers;
  // With recursion: recorded folders gone (their segments), and folders that hold checksums
  // but are not recorded (the segment their own lines start at), for moves of folders.
  std::vector<std::size_t> goneFolders;
  std::vector<std::pair<std::string, std::size_t>> unrecorded;
  Shard share;                  // the share of the tree the run takes: its lines only
  std::size_t othersFresh = 0;  // the other shares' new files kept in the folders' `others`
};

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
};

// Lists the current folder, shown in reports as `shown`, and with `recursive` every folder
// below it, never through a link and never into a checksums256 folder. Without `recursive`,
// a missing checksums256 is reported like any folder that cannot be listed; with it, such a
// folder's files are all new. Sources get their stamps (sizes) from the walk in the folders
// walked while the names listed so far are at most `sized`; past that, the engine learns
// them as it opens the files. When `keeping` is on, a folder without checksums256 is never
// an error, and temporary files left in checksums256 by a run that was killed are removed.
// Names that `exclusions` leaves out are not looked at: no line, their checksum files neither
// checked nor removed, a folder not entered.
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
Plan walk(const std::string& shown, bool recursive, std::size_t sized, const Keeping& keeping = {},
          const Exclusions* exclusions = nullptr, const Scope& scope = {});

// Byte order of two paths, each name followed by '/' where it is a folder: the order of the
// report, in which a folder's contents come where its name and a '/' fall.
bool pathBefore(std::string_view a, bool aFolder, std::string_view b, bool bFolder);

}  // namespace verify
