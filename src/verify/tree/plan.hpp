// What the walk of a tree found: its folders' listings, and every name that gets a line, put
// in the report's order, as far as the listings tell its verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/listing.hpp"
#include "platform/platform.hpp"
#include "verify/base/request.hpp"
#include "verify/store/records.hpp"
#include "verify/store/store.hpp"
#include "verify/tree/facts.hpp"

namespace verify {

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

// Takes the report's stretches as the walk settles their place in the order, for a run that
// needs nothing else of the tree (--export): the walk then keeps only what is not yet handed
// on, and a folder's listing only until its stretches are.
class Sink {
 public:
  virtual void take(const Segment& segment) = 0;

 protected:
  ~Sink() = default;
};

struct Plan {
  std::vector<std::unique_ptr<Folder>> folders;  // none kept where a sink takes the stretches
  std::vector<Segment> segments;                 // in the report's order
  std::size_t passed = 0;   // stretches handed to a sink before `segments`' first
  std::size_t files = 0;    // names with a checksum file
  std::uint64_t bytes = 0;  // their sources' sizes, as far as they were taken
  std::size_t fresh = 0;    // names without a checksum file that get a line
  std::size_t large = 0;    // files without one that get none for their size alone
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
  // Keeping checksums: the temporary files found in checksums256 folders, for the run to
  // remove those a killed run left (store.hpp) before it writes any of its own.
  std::vector<Leftovers> leftovers;
};

}  // namespace verify
