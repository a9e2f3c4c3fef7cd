#include "verify/check/check.hpp"

#include "platform/iopool.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/check/scrub.hpp"
#include "verify/store/records.hpp"

namespace verify {

void Check::opening(std::string_view name) {
  // Locally the worker reads it once the source is hashed, one look at the line fewer.
  if (!plat::io::slow()) return;
  Record& r = window_.find(name);
  if (!r.adding && !r.checksumRead) readChecksum(r, keeping_);
}

void Check::digested(std::string_view name, const Digest& digest, const plat::File& source,
                     const plat::Stamp& opened) {
  Record& r = window_.find(name);
  if (!r.adding && !r.checksumRead) readChecksum(r, keeping_);
  plat::Stamp after;
  bool known = false;
  if (keeping_ || (r.checksum == Verdict::pending && digest != r.want)) {
    if (!r.adding && !r.checksumTimed) readChecksum(r, true);
    known = !plat::stampOf(source, after);
  } else if (looks_) {
    known = !plat::stampOf(source, after);
  }
  r.got = digest;
  r.hashed = true;
  // The engine's stamps are those of what a link leads to, and tell whether that changed
  // while it was read; the link's own time counts as the file's time from here on.
  const bool steady = known && after == opened;
  if (known && r.link) after.mtime = timeThroughLink(r.path, after.mtime);
  if (known) {
    r.timed = true;
    r.mtime = after.mtime;
  }
  Verdict v = Verdict::damaged;
  if (r.adding && r.imported != nullptr) {
    v = digest != *r.imported ? Verdict::differs : keeping_ ? Verdict::imported : Verdict::ok;
    if (v == Verdict::differs && r.pass == 1 && !steady) v = Verdict::pending;  // once more
  } else if (r.adding) {
    v = r.move != nullptr && digest == r.move->digest ? Verdict::moved : Verdict::fresh;
  } else if (r.checksum != Verdict::pending) {
    v = r.checksum;
  } else if (digest == r.want) {
    v = Verdict::ok;
  } else if (r.pass == 1 && !steady) {
    v = Verdict::pending;  // hashed once more
  } else if (known && modifiedSince(after.mtime, r.checksumTime)) {
    v = Verdict::modified;
  }
  // A scrub's file that matched is confirmed: its checksum file dated to when it was handed to
  // be read, or to the file's own time where that is later, as a write would date it.
  if (r.pick != UINT32_MAX && v == Verdict::ok && known) {
    r.handed = std::max(r.handed, after.mtime);
    if (auto report = store_.redate(r.path, r.handed)) {
      r.report = std::move(*report);
      r.writeFailed = true;
    } else {
      r.redated = true;
    }
  }
  // An import never writes over a checksum file that a manifest lists the file of: the file is
  // checked against it as a plain check does, and where the two digests disagree, the file's
  // own failure stands if it has one, else the disagreement is the line.
  const bool kept = r.imported != nullptr && !r.adding;
  if (kept && v != Verdict::pending && r.checksum == Verdict::pending && r.want != *r.imported &&
      !isFailure(v))
    v = Verdict::disagrees;
  if (keeping_ && v != Verdict::pending && !kept) {
    // A checksum file written waits several round trips: on a slow file system an I/O
    // thread waits them, while this worker hashes on.
    if (plat::io::slow()) {
      plat::io::post([this, &r, v, digest, after, steady] {
        conclude(r, keep(r, v, digest, after, steady), after);
      });
      return;
    }
    v = keep(r, v, digest, after, steady);
  }
  conclude(r, v, after);
}

void Check::failed(std::string_view name, const plat::Failure& failure) {
  Record& r = window_.find(name);
  if (!r.adding && !r.checksumRead) readChecksum(r, false);
  r.failure = failure;
  window_.decide(r, r.checksum != Verdict::pending ? r.checksum : Verdict::unreadable);
}

void Check::conclude(Record& r, Verdict v, const plat::Stamp& after) {
  if (v == Verdict::pending) {
    r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(after.size, 0));
    window_.again(r);
  } else {
    window_.decide(r, v);
  }
}

// Queues the line, then waits while the engine or the window is full; lines whose turn has
// come are written every so often.
void Check::make(Record&& r) {
  bool wait = add(std::move(r));
  while (wait) {
    pump(true);
    wait = window_.full();
  }
  if (++made_ % 1024 == 0) pump(false);
}

// Queues the line; a source goes to the engine. True when the main thread should wait before
// making more lines.
bool Check::add(Record&& r) {
  const bool hash = r.verdict == Verdict::pending;
  bool wait;
  Record& placed = window_.add(std::move(r), wait);
  // Only this thread adds or removes lines, so the line stays where it is; no worker looks
  // at it before the engine has it.
  if (hash) engine_->submit(placed.path, placed.size);
  return wait;
}

// Hands sources to hash once more to the engine, and writes the lines whose turn has come;
// with `wait`, first waits until there is something to do.
void Check::pump(bool wait) {
  window_.take(wait, resubmit_, written_);
  // Undecided, so no worker looks at them until the engine has them again.
  for (Record* r : resubmit_) engine_->submit(r->path, r->size);
  resubmit_.clear();
  for (Record& r : written_) settle(r);
  written_.clear();
  if (progress_) showProgress();
}

// The lines of a folder's stretch of the report, or of a report about a folder.
void Check::makeFolderLines(const Segment& segment) {
  if (segment.dropped) return;
  if (pick_ != nullptr && (segment.folder != nullptr || !pick_->tellsFolders())) return;
  if (!segment.movedFrom.empty()) {
    // A folder moved whole: its record follows it once every line is made.
    Record r;
    r.path = segment.at;
    r.from = &segment.movedFrom;
    r.verdict = Verdict::moved;
    if (keeping_) leavingFolders_.push_back(&segment.movedFrom);
    make(std::move(r));
    return;
  }
  if (segment.folder == nullptr) {
    Record r;
    r.path = segment.at;
    r.verdict = segment.missing  ? Verdict::missing
                : segment.absent ? Verdict::unreadable  // --files-from: a file not there
                                 : Verdict::unlisted;
    r.failure = segment.absent;
    r.report = segment.report;
    if (segment.missing && mode_.prune) unmark(r);
    make(std::move(r));
    return;
  }
  for (std::size_t i = segment.from; i < segment.to; ++i) {
    Record r = fileLine(segment, i);
    if (!r.path.empty()) make(std::move(r));
  }
}

// The line of a folder's name; no path where it gets none.
Record Check::fileLine(const Segment& segment, std::size_t i) {
  const Folder& folder = *segment.folder;
  const Listing::Item item(folder.lines[i]);
  const auto facts = factsOf(item);
  Record r;
  r.path.assign(folder.path).append(item.name());
  r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
  r.link = item.entry().kind != plat::Kind::file;
  if (manifest_ != nullptr) r.imported = manifest_->find(r.path);
  if (facts.listed == Listed::fresh && r.imported != nullptr) {
    // Hashed and compared with the manifest's digest, which its JSON line tells as expected.
    r.adding = true;
    r.want = *r.imported;
    r.checksumRead = true;
  } else if (facts.listed == Listed::fresh) {
    if (!moves_.empty()) {
      const auto it = moves_.from.find(r.path);
      if (it != moves_.from.end()) r.move = &it->second;
    }
    r.adding = keeping_;
    if (!keeping_) r.verdict = r.move != nullptr ? Verdict::moved : Verdict::fresh;
  } else {
    // A file moved gets its line under its new name only.
    if (facts.gone && moves_.gone.count(r.path) != 0) {
      r.path.clear();
      return r;
    }
    r.checksumRegular = facts.checksumRegular;
    if (mode_.prune && facts.gone) prune(r);
  }
  return r;
}

// Writes every line made so far, once the engine is done with them all.
void Check::drain() {
  window_.finishing(true);
  do {
    pump(true);
  } while (!window_.empty());
  window_.finishing(false);
}

void Check::run() {
  {
    engine::Engine hashing(*this);
    engine_ = &hashing;
    hashingSince_ = Clock::now();
    for (const auto& segment : plan_.segments) makeFolderLines(segment);
    if (pick_ != nullptr) {
      // Round by round, oldest first; each round's lines in the report's order, since the
      // window finds a line by its path.
      drain();
      std::vector<Pick::Place> round;
      while (pick_->next(round)) {
        for (const auto& place : round) {
          if (pick_->over()) break;  // no file is started once the time is up
          Record r = fileLine(plan_.segments[place.segment], place.line);
          if (r.path.empty()) continue;
          r.pick = place.pick;
          r.handed = wallClock();
          make(std::move(r));
        }
        drain();
        if (pick_->over()) break;
      }
    }
    drain();
  }
  // The checksum files written are put in place, durably, before anything goes that they
  // make right: a power cut then finds the old name or the new one, never neither.
  for (const auto& report : store_.settle()) {
    out_.error(report);
    counts_.writeFailed = true;
  }
  std::vector<const std::string*> carried;
  for (const auto& [gone, path] : leaving_)
    if (store_.placed(path)) carried.push_back(gone);  // else the digest stays under its old name
  for (const auto& report : store_.carry(carried)) {
    out_.error(report);
    counts_.writeFailed = true;
  }
  // Where other shares may still name files by a folder's old path, its old record waits.
  for (const std::string* gone : leavingFolders_) {
    if (store_.failed() || store_.shared()) break;
    if (auto report = store_.unmark(*gone)) {
      out_.error(*report);
      counts_.writeFailed = true;
    }
  }
  const auto told = keeping_ ? toldFolderMoves() : std::vector<const std::string*>{};
  // Folders are recorded once what they hold is written, and unrecorded once it is gone.
  if (keeping_ && !store_.failed()) {
    for (const auto& report : settleRecords(store_, plan_.markers)) {
      out_.error(report);
      counts_.writeFailed = true;
    }
  }
  // The records last, committed with the run's final sync.
  for (const auto& report : store_.placeRecords()) {
    out_.error(report);
    counts_.writeFailed = true;
  }
  if (keeping_ && !store_.failed()) {
    auto reports = settleFolderMoves(told);
    // The old records this run removed itself may have been all that their folders held.
    if (!store_.shared())
      for (const std::string* gone : leavingFolders_) settleAbove(*gone, reports);
    for (auto& report : store_.placeRecords()) reports.push_back(std::move(report));
    for (const auto& report : reports) {
      out_.error(report);
      counts_.writeFailed = true;
    }
  }
  out_.flush();
  out_.erase();
  if (auto report = store_.sync()) {
    out_.error(*report);
    counts_.writeFailed = true;
  }
  const Checked checked = window_.checked();
  counts_.files += checked.files;
  counts_.bytes += checked.bytes;
}

}  // namespace verify
