#include <algorithm>

#include "format/checksum_file.hpp"
#include "format/format.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/check/check.hpp"
#include "verify/tree/moves.hpp"

namespace verify {

// Reads the checksum file of the line's source; where it cannot be used, `checksum` says why.
// First with a single read where the listing says it is a regular file: a well-formed checksum
// is whole as it stands, and a match needs nothing more. Anything else, and the time of a
// checksum that does not match, come from the careful look: a link, folder, FIFO or device
// there is improperly formatted and never followed or read, and a file too long to be well
// formed is read only as far as needed to tell.
void Check::readChecksum(Record& r, bool careful) {
  r.checksumRead = true;
  const auto [folder, name] = splitPath(r.path);
  thread_local std::string path;
  checksumFileOf(r.path, path);
  if (!careful && r.checksumRegular) {
    if (const auto digest = readChecksumStart(path)) {
      r.want = *digest;
      return;
    }
  }
  r.checksumTimed = true;
  const ChecksumFile file = readChecksumFile(path);
  switch (file.is) {
    case ChecksumFile::Is::unreadable:
      r.checksum = Verdict::unreadableChecksum;
      r.report = causeLine(checksumShown(folder, name), file.failure.code);
      return;
    case ChecksumFile::Is::improper:
      r.checksum = Verdict::improper;
      return;
    case ChecksumFile::Is::proper:
      break;
  }
  r.want = file.digest;
  r.checksumTime = file.stamp.mtime;
}

// What --update or --add makes of a check's verdict on a file that was hashed: its checksum
// is written where the file is new, was edited or had an unusable checksum file, and where
// the file is dated later than its checksum file, so that the next run's look at both times
// still tells an edit from damage. A digest that differs without a later time, and an
// unreadable checksum file, are left as they are: the old checksum is the evidence. Where
// the write fails, the line stays what a plain check says.
Verdict Check::keep(Record& r, Verdict v, const Digest& digest, const plat::Stamp& after,
                    bool steady) {
  Verdict written = v;
  switch (v) {
    case Verdict::fresh:
      written = Verdict::added;
      break;
    case Verdict::imported:
    case Verdict::moved:
      break;
    case Verdict::modified:
      written = Verdict::updated;
      break;
    case Verdict::improper:
      written = Verdict::replaced;
      break;
    case Verdict::ok:
      if (!r.checksumTimed || r.checksumTime >= after.mtime) return v;
      written = v;
      break;
    default:
      return v;
  }
  if (!steady) {
    if (r.pass == 1) return Verdict::pending;
    return v == Verdict::ok ? v : Verdict::unsettled;
  }
  // A moved file's checksum file is renamed to its new name first: the digest is then under
  // one name at every moment, so that whenever the run ends nothing is lost, and another share
  // of the tree never finds it under both (the old name would read as a gone file).
  std::optional<std::string> unmade;
  const bool taken = v == Verdict::moved && store_.take(r.move->gone, r.path, unmade);
  // Once renamed, the checksum under the new name is whole and holds the file's digest: a
  // write that then fails (on Windows, another share looking at it at that moment) loses
  // nothing and is no failure.
  // What is no regular file holds no checksum to lose: replaced at once, so that a rename
  // that fails there (a folder in the way) is told on this line.
  // A new file's checksum file was not there when looked for: put in place without a look.
  const auto to = taken                                                   ? Store::Put::quietly
                  : r.checksum == Verdict::improper && !r.checksumRegular ? Store::Put::now
                  : v == Verdict::fresh                                   ? Store::Put::anew
                                                                          : Store::Put::later;
  if (auto report = unmade ? unmade : store_.write(r.path, digest, after.mtime, to);
      report && !taken) {
    r.report = std::move(*report);
    r.writeFailed = true;
    return v;
  }
  r.redated = v == Verdict::ok;
  // Where it could not be renamed (the new name on another file system), the old checksum
  // file goes once every line is made and what was written is on stable storage
  // (Store::carry): until then the digest lives under both names, so that nothing is lost
  // whenever the run ends.
  if (v == Verdict::moved && !taken) {
    std::lock_guard lock(leavingMutex_);
    leaving_.emplace_back(&r.move->gone, r.path);
  }
  return written;
}

// --prune: the checksum file of a file that the listing lacks goes, unless the file has come
// back meanwhile; then it is checked like any other.
void Check::prune(Record& r) {
  plat::Stamp stamp;
  plat::Kind kind;
  if (!plat::isMissing(plat::lookAt(r.path, false, stamp, kind))) return;
  if (auto report = store_.remove(r.path)) {
    r.verdict = Verdict::unreadableChecksum;
    r.report = std::move(*report);
    r.writeFailed = true;
    return;
  }
  r.verdict = Verdict::removed;
}

// --prune: the record of a folder that is gone, or holds no checksum any more, goes.
void Check::unmark(Record& r) {
  if (auto report = store_.unmark(r.path)) {
    r.report = std::move(*report);
    r.writeFailed = true;
    return;
  }
  r.verdict = Verdict::removed;
}

std::vector<const std::string*> Check::toldFolderMoves() const {
  // A share that found a folder moved whole knows its move told where it told it, or found
  // the folder recorded under its new path; else only where that record is there before this
  // share settles its own records, which may remove it once the folder holds nothing.
  std::vector<const std::string*> told;
  const auto& leave = plan_.markers.leave;
  plat::Stamp stamp;
  plat::Kind kind;
  for (const auto& segment : plan_.segments) {
    if (segment.movedFrom.empty()) continue;
    if (!segment.dropped || std::find(leave.begin(), leave.end(), segment.at) == leave.end() ||
        (!plat::lookAt(folderMarkerOf(segment.at), false, stamp, kind) && kind == plat::Kind::file))
      told.push_back(&segment.at);
  }
  return told;
}

std::vector<std::string> Check::settleFolderMoves(const std::vector<const std::string*>& told) {
  // A folder moved whole keeps its old record, with --shard, until its move is told and every
  // file moved out of it (or within it) is taken by the share of its new name: those shares
  // name such a file by its path before the folder moved (`c/f: MOVED from old/f`), which
  // only the old record tells them, and they may look at it after the share of the folder's
  // new path has ended. Each share that found the move looks here, once its own takes and
  // records are in place: the last one to look finds the new record there and no such file
  // left, and removes the old record. Meanwhile a share that finds both records knows the
  // move told (findFolderMoves). Where every file moved out of the folder, the folder ends
  // without a record, as in one run: the old record goes once the move is known told and
  // the folder holds nothing. A run without --shard that finds both records left by shares
  // (one killed before it took such a file) takes what was left and then looks here too; the
  // moves it tells itself have their old records removed with its other writes.
  std::vector<std::string> reports;
  std::string checksum;
  plat::Stamp stamp;
  plat::Kind kind;
  for (const auto& segment : plan_.segments) {
    if (segment.movedFrom.empty() || (!store_.shared() && !segment.dropped)) continue;
    const bool recorded =
        !plat::lookAt(folderMarkerOf(segment.at), false, stamp, kind) && kind == plat::Kind::file;
    if (!recorded && (std::find(told.begin(), told.end(), &segment.at) == told.end() ||
                      !holdsNoChecksums(segment.at)))
      continue;  // not told yet, or the folder holds what another share is to record
    const bool waiting = std::any_of(moves_.from.begin(), moves_.from.end(), [&](const auto& m) {
      return m.second.gone.starts_with(segment.at) &&
             !plat::isMissing(
                 plat::lookAt(checksumFileOf(m.second.gone, checksum), false, stamp, kind));
    });
    if (waiting) continue;
    if (auto report = store_.unmark(segment.movedFrom)) reports.push_back(std::move(*report));
    // A record this share made of the folder when it held checksums still, which others took
    // out since: a folder that holds nothing is not recorded.
    if (recorded && holdsNoChecksums(segment.at)) {
      if (auto report = store_.unmark(segment.at)) reports.push_back(std::move(*report));
    }
    for (auto& report : store_.placeRecords()) reports.push_back(std::move(report));
    settleAbove(segment.movedFrom, reports);
    settleAbove(segment.at, reports);
  }
  return reports;
}

void Check::settleAbove(const std::string& folder, std::vector<std::string>& reports) {
  // Up from `folder`, as settleRecords does above the folders a run took checksum files from:
  // a recorded folder that holds nothing now loses its record. Another share may have written
  // there meanwhile: where a checksum file or record has come, the record is made again.
  plat::Stamp stamp;
  plat::Kind kind;
  for (std::string at(splitPath(std::string_view(folder).substr(0, folder.size() - 1)).first);
       !at.empty();
       at = std::string(splitPath(std::string_view(at).substr(0, at.size() - 1)).first)) {
    if (plat::lookAt(folderMarkerOf(at), false, stamp, kind) || kind != plat::Kind::file ||
        !holdsNoChecksums(at))
      return;
    if (auto report = store_.unmark(at)) reports.push_back(std::move(*report));
    for (auto& report : store_.placeRecords()) reports.push_back(std::move(report));
    if (store_.shared() && !holdsNoChecksums(at)) {
      if (auto report = store_.mark(at)) reports.push_back(std::move(*report));
      for (auto& report : store_.placeRecords()) reports.push_back(std::move(report));
      return;
    }
  }
}

}  // namespace verify
