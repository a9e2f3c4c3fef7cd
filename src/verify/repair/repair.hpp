// Mending damaged files from good copies elsewhere (--repair-from): a file whose digest no
// longer matches its checksum while its time did not move on, or with --repair-missing one
// whose checksum file outlived it, gets the bytes of a copy whose digest is the stored one.
//
// Never worse than before: the copy is hashed as it is written to a temporary file in the same
// folder's checksums256 (a name that both programs pass over and --update cleans up), synced,
// and only then renamed over the damaged file, after the damaged bytes were given a second
// name, checksums256/NAME.damaged (NAME.1.damaged, NAME.2.damaged, ... for a file damaged
// again: each version is kept). Killed at any moment, the file holds either its damaged bytes
// or the good ones, and a version once kept is never lost; a copy that does not match, a
// failing write or a full disk leave the damaged file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "digest/digest.hpp"
#include "platform/copy.hpp"

namespace verify {

class CopyIndex;

struct RepairOptions {
  std::string folder = ".";       // the folder checked, as given on the command line
  std::vector<std::string> from;  // --repair-from folders, in the order given
  bool byContent = false;         // --search-by-content
  bool discardDamaged = false;    // --discard-damaged: no NAME.damaged
};

struct Repaired {
  enum class How : std::uint8_t {
    repaired,  // the file holds the good bytes now
    noCopy,    // no folder holds a copy with the stored digest; nothing was changed
    failed,    // a copy was found but could not be put in place; nothing was changed
    readOnly,  // the folder checked is on read-only media: nothing is tried any more
  };
  How how = How::noCopy;
  // repaired: the copy used, as the folder was given, '/', and its path there ("backup/a/b");
  // noCopy: every folder looked in, as given, joined by ", ".
  std::string from;
  // failed, readOnly: the step that failed and the system's error.
  plat::Failure failure;
  // The line for standard error: with failed, the path it concerns and the cause
  // ("sha256sweep-verify: a/b: No space left on device"), but where the folder checked could
  // not be opened at all, which reports() tells once; with readOnly, the first time only;
  // with repaired, where the last sync of the folder failed (the file is in place, but may not
  // be on the disk yet).
  std::optional<std::string> report;
};

// Repairs files of the folder checked. Repairs may be asked from several threads at once; they
// are made one at a time.
class Repairer {
 public:
  // Opens the folder checked and the folders of copies, as the command line gives them
  // (relative to the folder the program started in): to be made before the check enters the
  // folder checked, and used whatever the current folder is afterwards.
  explicit Repairer(RepairOptions options);
  ~Repairer();
  Repairer(const Repairer&) = delete;
  Repairer& operator=(const Repairer&) = delete;

  // The line for standard error where the folder checked could not be opened
  // ("sha256sweep-verify: FOLDER: CAUSE"): every repair then fails.
  const std::vector<std::string>& reports() const { return reports_; }

  // The first folder of copies that could not be opened as a folder, as given, and why; copies
  // are looked for in the others. The program refuses to run with one (a name mistyped is no
  // folder that merely lacks the copies), so this is asked before anything is checked.
  struct Unopened {
    std::string given;
    std::error_code cause;
  };
  const std::optional<Unopened>& unopened() const { return unopened_; }

  // Puts a good copy in the place of the file at `path` (relative to the folder checked, '/'
  // between folders), whose checksum file holds `want`. `size`: the damaged file's size, none
  // for a file that is gone.
  //
  // Copies are looked for in each folder of copies in the order given: at the same path; then
  // at the paths that the checksum files of the folder's whole tree give that digest (a
  // replica may be laid out otherwise: the tree is indexed on the first repair that needs
  // it, once for the run, with or without -r); then, with byContent, in its files of the
  // damaged file's size, hashed (not for a gone file). No link in it is ever followed. The
  // first copy whose bytes have the digest counts.
  //
  // The repaired file keeps the damaged one's permission bits, owner (where permitted) and
  // modification time; a gone file gets its copy's permission bits and time. The damaged bytes
  // go to the first of NAME.damaged, NAME.1.damaged, ... that is free; none of those taken is
  // ever replaced, and where one of them holds these very bytes already nothing new is kept.
  // A name too long for the system leaves the repair undone (failed, naming it).
  //
  // On Windows the caller must have closed its own handles to the damaged file: the system
  // renames nothing over a file that is held open without sharing its deletion.
  Repaired repair(std::string_view path, const Digest& want, std::optional<std::uint64_t> size);

 private:
  struct Source {
    std::string given;  // as the command line gives it
    plat::Root root;
    bool opened = false;
    std::unique_ptr<CopyIndex> index;  // made on its first use
  };
  struct Job;

  // A copy tried: written whole with the digest wanted, not a good copy, or not written.
  enum class Tried : std::uint8_t { good, bad, failed };
  Tried copy(Job& job, const Source& source, const std::string& name);
  Repaired finish(Job& job);
  std::optional<Repaired> keepDamaged(Job& job);
  std::optional<Repaired> copyDamaged(Job& job, std::uint64_t n);
  std::optional<bool> freeName(const Job& job, std::uint64_t& n, plat::Failure& failure);
  bool keptAlready(const Job& job, const std::string& kept);
  bool sameBytes(const Job& job, const std::string& kept, const plat::FileInfo& there);
  // The outcome of a failure about `on`; abandon() first removes what the repair made.
  Repaired failed(const Job& job, const plat::Failure& failure, std::string_view on);
  Repaired abandon(Job& job, const plat::Failure& failure, std::string_view on);
  std::span<std::byte> buffer();  // the first half of buffer_

  const RepairOptions options_;
  plat::Root folder_;
  plat::Failure folderFailure_;
  std::vector<Source> sources_;
  std::vector<std::string> reports_;
  std::optional<Unopened> unopened_;
  const std::string tag_;
  std::uint64_t count_ = 0;  // temporary names made
  bool readOnly_ = false;
  std::vector<std::byte> buffer_;  // two pieces: a copy's, and a second file's to compare
  std::mutex mutex_;
};

}  // namespace verify
