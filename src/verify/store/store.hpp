// Writing checksum files so that none is ever lost: each goes to a temporary file beside it
// and is then renamed over the old one, so that a run killed at any moment, a full disk or a
// failing write leaves every checksum file with either its old or its new digits, never
// empty or partial. The checker's one place that writes, removes and syncs checksum files
// and folder records; the temporary files themselves and their renames are
// format/replacement.hpp's, which both programs share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "digest/digest.hpp"
#include "format/durable.hpp"
#include "format/replacement.hpp"
#include "verify/base/request.hpp"

namespace verify {

// Temporary files are more than a day old only where a run was killed: no write of 64 bytes
// takes that long, nor does any clock of a file server lag that far.
inline constexpr std::int64_t kStaleTemporaryNs = 24LL * 3600 * 1'000'000'000;

// Removes the temporary files `names` found in the checksums256 folder `sums`, left there by a
// run that was killed: those of the share `share` (shareTag: "" for a run of the whole tree)
// whatever their age, for only a run of that share makes them and it runs once at a time;
// those of any other run only once they are stale, since that run may still be at work in
// the same folder. One that cannot be removed is left for the next run.
void removeLeftovers(const std::string& sums, const std::vector<std::string>& names,
                     std::string_view share);

// The temporary files that a look at a checksums256 folder found there.
struct Leftovers {
  std::string sums;                // the folder: "checksums256", "a/b/checksums256"
  std::vector<std::string> names;  // their names in it
};

// Removes those of a walk of the tree, as above, for a run that takes the share `shard`. A run
// that keeps checksums does so after the walk, before it writes any temporary file of its own.
void removeLeftovers(const std::vector<Leftovers>& found, const Shard& shard);

class Store {
 public:
  // `shard`: the share the run takes, which its temporary files' names tell.
  explicit Store(const Shard& shard = {});

  // Writes the digest as the checksum of `path` (relative to the folder checked, '/' between
  // folders), in its folder's checksums256, made first where it is missing. The checksum
  // file's modification time is not earlier than `notBefore`, the time of the file it is of,
  // so that a later look at both times tells an edit from damage. Returns the report line for
  // standard error where it failed (empty where its folder's failure was told already), and
  // nothing on success. Several threads may write at once. The file is put in place by a
  // later batch (settle()), as it is asked `to`: quietly, where a rename that fails there
  // loses nothing (the checksum stands under that name already) and is not told; at once,
  // where what it replaces is no regular file (no checksum to lose), so that a rename that
  // fails (a folder in the way) is told now, on its file's line; anew, as later, where no
  // checksum file was there when the file was checked, so that no look is made first.
  enum class Put : std::uint8_t { later, quietly, now, anew };
  std::optional<std::string> write(std::string_view path, const Digest& digest,
                                   std::int64_t notBefore, Put to = Put::later);

  // Dates the checksum file of `path` anew, as a scrub that confirmed it does; the report line
  // where that failed, empty where its folder's failure was told already.
  std::optional<std::string> redate(std::string_view path, std::int64_t at);

  // Removes the checksum file of `path`; the report line where that failed.
  std::optional<std::string> remove(std::string_view path);
  // A file moved: renames the checksum file of `from` (its old path) to be that of `path`, in
  // one step, so that whoever looks (another share of the tree, at any moment) finds the
  // digest under exactly one of the two names; write() then makes it this run's own. False
  // where it could not (another volume, a folder that cannot be written): the caller then
  // writes the new one and has carry() remove the old; where `path`'s checksums256 could not
  // be made, `report` holds the line that write() would give (empty where told already).
  // With --shard, a take out of another folder first leaves a temporary file of this run in
  // the folder it takes from, there until the records are settled (settleRecords): a share
  // that finds that folder recorded but without a checksum left knows them taken away by a
  // move, not lost.
  bool take(std::string_view from, std::string_view path, std::optional<std::string>& report);

  // Removes the checksum files of the moved files `gone` whose checksums were written under
  // their new names by write(), where take() could not rename them (the new name on another
  // file system): only once settle() has put the new ones in place on stable storage, so
  // that no moment, not even a power cut, leaves a digest under neither name. One already
  // gone is no failure. The report lines of what failed.
  std::vector<std::string> carry(const std::vector<const std::string*>& gone);

  // Removes the temporary files that take() left in the folders it took from.
  void untrace();

  // Records folder `path` ("a/b/") in its parent's checksums256 as one that holds checksums,
  // and removes that record (one already gone is no failure: another share's run may have
  // removed it); the report line where that failed. Neither is done at once: a record is
  // written under a temporary name, and both wait for placeRecords(), so that a power cut
  // never leaves a record empty (a folder that would read as gone), nor one removed before
  // the removals and renames that make it right.
  std::optional<std::string> mark(std::string_view path);
  std::optional<std::string> unmark(std::string_view path);
  // Whether the record `marker` (folderMarkerOf) waits to be made, or to be removed; and
  // whether one waits to be made in the checksums256 folder `sums`.
  bool marking(const std::string& marker);
  bool unmarking(const std::string& marker);
  bool markingIn(std::string_view sums);
  // Puts the records in place, the last batch of a run, just before sync(): everything written
  // and removed so far synced, then the records renamed into place and removed, which sync()
  // then makes durable. Returns the report lines of what failed.
  std::vector<std::string> placeRecords();

  // Puts the checksum files written so far in place, their bytes synced before any rename
  // and the renames after (durable.hpp): until then write() leaves each under its temporary
  // name, the old one standing. Returns the report lines of what failed meanwhile, a rename
  // or a sync: after a failed sync nothing more is written. Done before anything is removed
  // that the new names make right (a moved file's old checksum file, a folder's record).
  std::vector<std::string> settle();
  // Whether the checksum of `path` that write() took went in place; false after a failed sync.
  bool placed(std::string_view path);
  bool failed() const { return batch_.failed(); }

  // Puts everything written so far on stable storage; the report line where that failed.
  std::optional<std::string> sync();

 private:
  // Makes checksums256 in the folder once; the report line the first time that fails, an
  // empty one after that.
  std::optional<std::string> ready(std::string_view folder);

  // Notes that a checksum file was written in `folder`.
  void wrote(std::string_view folder);
  // Leaves this run's temporary file in `folder`'s checksums256 once, for take().
  void trace(std::string_view folder);
  // What the batch tells of a rename or sync that failed.
  void told(const DurableBatch::Item* item, const plat::Failure& failure);

  const std::uint64_t id_;               // tells this store from any before it at the same address
  const bool shared_;                    // the run takes a share of the tree
  const std::string tag_;                // in every temporary name of this run
  std::atomic<std::uint64_t> count_{0};  // temporary names made
  std::mutex mutex_;
  std::unordered_map<std::string, bool> folders_;  // made, or failed
  std::set<std::string> written_;                  // checksums256 folders made or written in
  std::set<std::string> removedIn_;                // folders where a checksum file was removed
  std::set<std::string> undated_;                  // folders where a re-date failed
  std::set<std::string> wroteIn_;                  // folders a checksum file was written in
  std::unordered_map<std::string, std::string> traces_;  // by folder: take()'s temporary
  std::set<std::string> unplaced_;  // paths whose checksum file was not renamed
  std::vector<std::string> late_;   // reports of what failed in a batch
  struct Marking {
    Replacement file;  // written, under its temporary name
    std::string sums;  // the checksums256 folder it is in
  };
  std::map<std::string, Marking> marks_;  // records to make, by name
  std::set<std::string> unmarks_;         // records to remove
  DurableBatch batch_;

 public:
  // The folders ("a/b/") where this run removed a checksum file.
  std::set<std::string> removedIn() {
    std::lock_guard lock(mutex_);
    return removedIn_;
  }
  // Whether the run takes a share of the tree, and the folders ("a/b/") where it wrote a
  // checksum file.
  bool shared() const { return shared_; }
  std::set<std::string> wroteIn() {
    std::lock_guard lock(mutex_);
    return wroteIn_;
  }
};

}  // namespace verify
