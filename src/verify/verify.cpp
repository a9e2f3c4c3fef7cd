#include "verify/verify.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "engine/engine.hpp"
#include "platform/iopool.hpp"
#include "platform/platform.hpp"
#include "sweep/sweep.hpp"
#include "verify/exclude.hpp"
#include "verify/moves.hpp"
#include "verify/options.hpp"
#include "verify/output.hpp"
#include "verify/records.hpp"
#include "verify/store.hpp"
#include "verify/walk.hpp"

namespace {

using verify::amount;
using verify::Keep;
using verify::Listed;
using verify::Mode;
using verify::Output;
using verify::plural;
using verify::Show;
using verify::showsProgress;
using Clock = std::chrono::steady_clock;

// Sources handed to the engine and not yet hashed, at most: enough to keep every lane busy,
// few enough that their names cost little in the engine's queue. Topped up by halves, so that
// the main thread wakes once per thousands of files.
constexpr std::size_t kInFlight = 8192;
// Lines kept at most before they are written: the ones behind a long file wait for it.
constexpr std::size_t kWindow = 32768;
constexpr auto kTick = std::chrono::milliseconds(250);  // progress line redrawn at most this often
constexpr auto kQuietStart = std::chrono::seconds(1);   // and first shown after this

enum class Verdict : std::uint8_t {
  pending,             // the engine has the source
  ok,                  // digest matched
  modified,            // digest differs, source changed after its checksum was written
  damaged,             // digest differs, source's time did not move on
  unreadable,          // source cannot be opened or read
  unreadableChecksum,  // checksum file cannot be read
  improper,            // checksum file is not one
  fresh,               // NEW
  moved,               // NEW, with the digest of a gone file's checksum: that file renamed
  unlisted,            // a folder that cannot be listed: a report, no line
  missing,             // a folder recorded as holding checksums, gone or without them
  // Only where checksum files are kept current:
  added,      // NEW, and its checksum written
  updated,    // modified, and its checksum rewritten
  replaced,   // improper, and a checksum written in its place
  removed,    // its file no longer exists, and the checksum file is gone too
  unsettled,  // changed while it was read, both times: nothing can be written for it
};

bool isFailure(Verdict v) {
  switch (v) {
    case Verdict::ok:
    case Verdict::fresh:
    case Verdict::moved:
    case Verdict::added:
    case Verdict::updated:
    case Verdict::replaced:
    case Verdict::removed:
      return false;
    default:
      return true;
  }
}

// One line of the report on its way: made by the main thread in the report's order,
// completed by a worker for a source that the engine hashes, written once every line before
// it is. While the engine has the source, only the worker that has it looks at the line.
struct Record {
  std::string path;  // relative to the folder checked, '/' between folders; a report's place
  Verdict verdict = Verdict::pending;
  std::uint8_t pass = 0;         // of the engine over the source
  bool checksumRegular = false;  // as listed
  bool checksumRead = false;
  bool checksumTimed = false;           // checksumTime is known
  bool adding = false;                  // a file without a checksum, handed to the engine
  bool writeFailed = false;             // its checksum file could not be written or removed
  bool redated = false;                 // same digest, rewritten for the file's later time
  Verdict checksum = Verdict::pending;  // what its checksum file decides, if anything
  Digest want{};
  std::int64_t checksumTime = 0;
  std::uint64_t size = 0;  // as listed, or as last seen: for the engine's schedule and progress
  plat::Failure failure;   // opening or reading the source
  const verify::Moves::Move* move = nullptr;  // the gone file it may be, by its digest
  std::string report;  // the line for standard error, where one is already made
};

}  // namespace

std::string checksumShown(std::string_view folder, std::string_view name) {
  std::string path(1, '.');
  bool marked = false;
  const auto part = [&](std::string_view raw) {
    std::string escaped = escapeName(raw);
    if (escaped != raw) {
      marked = true;
      escaped.erase(0, 1);
    }
    for (char& c : escaped)
      if (c == '/') c = plat::kSeparator;
    path += plat::kSeparator;
    path += escaped;
  };
  if (!folder.empty()) part(folder.substr(0, folder.size() - 1));
  part(kOutputDir);
  part(std::string(name) + kSuffix);
  return marked ? "\\" + path : path;
}

namespace {

// "NEW: MOVED from OLD": where either name needs escapes, both are escaped, behind one mark.
std::string movedLine(std::string_view path, std::string_view from) {
  std::string to = escapeName(path), was = escapeName(from);
  const bool marked = to.size() != path.size() || was.size() != from.size();
  if (to.size() != path.size()) to.erase(0, 1);
  if (was.size() != from.size()) was.erase(0, 1);
  return (marked ? "\\" : "") + to + ": MOVED from " + was + "\n";
}

// The second half of a check: reads the checksum files and hands their sources to the engine
// in the report's order, and writes each line once all before it are known.
class Check final : public engine::Sink {
 public:
  Check(Output& out, const Mode& mode, const verify::Plan& plan, const verify::Moves& moves,
        Clock::time_point start)
      : out_(out),
        show_(mode.show),
        mode_(mode),
        keeping_(mode.keep != Keep::nothing),
        plan_(plan),
        moves_(moves),
        start_(start),
        progress_(showsProgress(mode.show)) {}

  int run();

  // The checksum file is read by the worker that hashed its source, so that the workers share
  // that work and the main thread only lists and writes lines; where the file system is slow,
  // by the I/O thread that opened the source, beside the other opens. A checksum file that
  // cannot be used decides the line, whatever its source gave.
  //
  // A digest that differs is told apart by its checksum file's time, which only the careful
  // look gives; and it may come from a file written while it was read, the digest of no
  // version of it: compared with its stamp when it was opened, such a file is hashed once
  // more, and what that second pass sees is reported. A digest that matches is of the
  // very bytes the checksum was taken of, however the file changes meanwhile, so a plain
  // check spends no look at the file; a digest about to be written must be of a file that
  // stood still while it was read.
  void opening(std::string_view name) override {
    // Locally the worker reads it once the source is hashed, one look at the line fewer.
    if (!plat::io::slow()) return;
    Record& r = pending(name);
    if (!r.adding && !r.checksumRead) readChecksum(r, keeping_);
  }

  void digested(std::string_view name, const Digest& digest, const plat::File& source,
                const plat::Stamp& opened) override {
    Record& r = pending(name);
    if (!r.adding && !r.checksumRead) readChecksum(r, keeping_);
    plat::Stamp after;
    bool known = false;
    if (keeping_ || (r.checksum == Verdict::pending && digest != r.want)) {
      if (!r.adding && !r.checksumTimed) readChecksum(r, true);
      known = !plat::stampOf(source, after);
    }
    const bool steady = known && after == opened;
    Verdict v = Verdict::damaged;
    if (r.adding) {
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
    if (keeping_ && v != Verdict::pending) {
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

  void failed(std::string_view name, const plat::Failure& failure) override {
    Record& r = pending(name);
    if (!r.adding && !r.checksumRead) readChecksum(r, false);
    std::lock_guard lock(mutex_);
    r.failure = failure;
    decide(r, r.checksum != Verdict::pending ? r.checksum : Verdict::unreadable);
  }

 private:
  // Lines are made in ascending order of their paths, so a source's line is found by a binary
  // search. Under the mutex.
  Record& find(std::string_view path) {
    return *std::lower_bound(window_.begin(), window_.end(), path,
                             [](const Record& r, std::string_view p) { return r.path < p; });
  }

  // The line of a source that the engine has. It stays where it is until it is decided: the
  // main thread only adds lines behind it.
  Record& pending(std::string_view path) {
    std::lock_guard lock(mutex_);
    return find(path);
  }

  // The outcome of a source that was hashed: a line, or another pass of the engine.
  void conclude(Record& r, Verdict v, const plat::Stamp& after) {
    std::lock_guard lock(mutex_);
    if (v == Verdict::pending) {
      r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(after.size, 0));
      again_.push_back(&r);
      wake();
    } else {
      decide(r, v);
    }
  }

  // The engine's outcome for a source. Under the mutex.
  void decide(Record& r, Verdict v) {
    --undecided_;
    r.verdict = v;
    tally(r);
    wake();
  }

  // For the progress line. Under the mutex.
  void tally(const Record& r) {
    if (r.verdict == Verdict::fresh || r.verdict == Verdict::unlisted ||
        (r.verdict == Verdict::moved && !keeping_))
      return;
    ++checked_;
    checkedBytes_ += r.size;
    if (isFailure(r.verdict)) ++failures_;
  }

  // Whether the main thread has something to do. Under the mutex.
  bool ready() const {
    if (!again_.empty()) return true;
    const bool headKnown = window_.empty() || window_.front().verdict != Verdict::pending;
    if (finishing_ || window_.size() >= kWindow) return headKnown;
    return undecided_ <= kInFlight / 2;
  }

  // Whether the main thread should wait before making more lines. Under the mutex.
  bool full() const { return undecided_ >= kInFlight || window_.size() >= kWindow; }

  void wake() {
    if (waiting_ && ready()) changed_.notify_one();
  }

  static void readChecksum(Record& r, bool careful);
  Verdict keep(Record& r, Verdict v, const Digest& digest, const plat::Stamp& after, bool steady);
  void prune(Record& r);
  void unmark(Record& r);
  void summarize();
  void make(Record&& r);
  bool add(Record&& r);
  void pump(bool wait);
  void write(Record& r);
  void showProgress();

  Output& out_;
  const Show show_;
  const Mode mode_;
  const bool keeping_;  // --update or --add
  verify::Store store_;
  const verify::Plan& plan_;
  const verify::Moves& moves_;
  const Clock::time_point start_;
  const bool progress_;
  engine::Engine* engine_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> window_;                // lines not yet written, in order
  std::vector<Record*> again_;               // sources to hash once more
  std::vector<const std::string*> leaving_;  // gone paths whose checksum now has a new name
  std::size_t undecided_ = 0;                // lines waiting for the engine
  bool waiting_ = false;                     // the main thread waits for ready()
  bool finishing_ = false;                   // every line is made
  std::size_t checked_ = 0;                  // for the progress line
  std::uint64_t checkedBytes_ = 0;
  std::size_t failures_ = 0;

  // The main thread's own.
  std::vector<Record> written_;
  std::vector<Record*> resubmit_;
  std::string text_;
  Clock::time_point hashingSince_, drawn_;
  std::size_t made_ = 0;
  std::size_t improper_ = 0, unreadable_ = 0, mismatched_ = 0, damaged_ = 0, missing_ = 0;
  std::size_t added_ = 0, updated_ = 0, removed_ = 0, replaced_ = 0, redated_ = 0, moved_ = 0;
  bool unlisted_ = false;
  bool writeFailed_ = false;
};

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
  char content[kChecksumFileMax + 1];
  std::size_t got = 0;
  if (!careful && r.checksumRegular && !plat::readStart(path, content, got)) {
    if (const auto digest = parseChecksum({content, got})) {
      r.want = *digest;
      return;
    }
  }
  bool regular = false;
  plat::Stamp stamp;
  r.checksumTimed = true;
  if (auto f = plat::readSmallFile(path, content, got, regular, stamp)) {
    r.checksum = Verdict::unreadableChecksum;
    r.report = causeLine(checksumShown(folder, name), f.code);
    return;
  }
  const auto digest = regular ? parseChecksum({content, got}) : std::nullopt;
  if (!digest) {
    r.checksum = Verdict::improper;
    return;
  }
  r.want = *digest;
  r.checksumTime = stamp.mtime;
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
  if (auto report = store_.write(r.path, digest, after.mtime)) {
    r.report = std::move(*report);
    r.writeFailed = true;
    return v;
  }
  r.redated = v == Verdict::ok;
  // The old checksum file goes once every line is made: until then the digest lives under
  // both names, so that nothing is lost whenever the run ends.
  if (v == Verdict::moved) {
    std::lock_guard lock(mutex_);
    leaving_.push_back(&r.move->gone);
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

// Queues the line, then waits while the engine or the window is full; lines whose turn has
// come are written every so often.
void Check::make(Record&& r) {
  bool wait = add(std::move(r));
  while (wait) {
    pump(true);
    std::lock_guard lock(mutex_);
    wait = full();
  }
  if (++made_ % 1024 == 0) pump(false);
}

// Queues the line; a source goes to the engine. True when the main thread should wait before
// making more lines.
bool Check::add(Record&& r) {
  const bool hash = r.verdict == Verdict::pending;
  Record* placed;
  bool wait;
  {
    std::lock_guard lock(mutex_);
    window_.push_back(std::move(r));
    placed = &window_.back();
    if (hash) {
      placed->pass = 1;
      ++undecided_;
    } else {
      tally(*placed);
    }
    wait = full();
  }
  // Only this thread adds or removes lines, so the line stays where it is; no worker looks
  // at it before the engine has it.
  if (hash) engine_->submit(placed->path, placed->size);
  return wait;
}

// Hands sources to hash once more to the engine, and writes the lines whose turn has come;
// with `wait`, first waits until there is something to do.
void Check::pump(bool wait) {
  {
    std::unique_lock lock(mutex_);
    if (wait) {
      waiting_ = true;
      if (progress_) {
        changed_.wait_for(lock, kTick, [this] { return ready(); });
      } else {
        changed_.wait(lock, [this] { return ready(); });
      }
      waiting_ = false;
    }
    for (Record* r : again_) {
      r->pass = 2;
      resubmit_.push_back(r);
    }
    again_.clear();
    while (!window_.empty() && window_.front().verdict != Verdict::pending) {
      written_.push_back(std::move(window_.front()));
      window_.pop_front();
    }
  }
  // Undecided, so no worker looks at them until the engine has them again.
  for (Record* r : resubmit_) engine_->submit(r->path, r->size);
  resubmit_.clear();
  for (Record& r : written_) write(r);
  written_.clear();
  if (progress_) showProgress();
}

void Check::write(Record& r) {
  std::string_view verdict;
  if (r.writeFailed) {
    writeFailed_ = true;
    // An unreadable checksum file's line tells its own report.
    if (r.verdict != Verdict::unreadableChecksum && !r.report.empty()) out_.error(r.report);
  }
  if (r.redated) ++redated_;
  switch (r.verdict) {
    case Verdict::pending:
      return;  // never: only decided lines are written
    case Verdict::ok:
      verdict = "OK";
      break;
    case Verdict::modified:
      verdict = "FAILED (modified since its checksum)";
      ++mismatched_;
      break;
    case Verdict::damaged:
      verdict = "FAILED";
      ++mismatched_;
      ++damaged_;
      break;
    case Verdict::unreadable:
      out_.error(causeLine(escapeName(r.path), r.failure.code));
      verdict = "FAILED open or read";
      ++unreadable_;
      break;
    case Verdict::unreadableChecksum:
      out_.error(r.report);
      verdict = "FAILED open or read";
      ++unreadable_;
      break;
    case Verdict::improper:
      verdict = "FAILED improperly formatted checksum file";
      ++improper_;
      break;
    case Verdict::fresh:
      verdict = "NEW";
      break;
    case Verdict::moved:
      ++moved_;
      if (show_ == Show::nothing) return;
      text_.assign(movedLine(r.path, r.move->gone));
      out_.add(text_);
      return;
    case Verdict::unlisted:
      out_.error(r.report);
      unlisted_ = true;
      return;
    case Verdict::missing:
      out_.error(r.report);
      verdict = "FAILED open or read";
      ++missing_;
      break;
    case Verdict::added:
      verdict = "ADDED";
      ++added_;
      break;
    case Verdict::updated:
      verdict = "UPDATED";
      ++updated_;
      break;
    case Verdict::replaced:
      verdict = "REPLACED improperly formatted checksum file";
      ++replaced_;
      break;
    case Verdict::removed:
      verdict = "REMOVED";
      ++removed_;
      break;
    case Verdict::unsettled:
      verdict = "FAILED changed while it was read";
      ++unreadable_;
      break;
  }
  // --add tells only what it wrote, removed or could not do.
  const bool quiet = show_ == Show::failures || mode_.keep == Keep::add;
  if (show_ == Show::nothing || (quiet && r.verdict == Verdict::ok)) return;
  text_.assign(escapeName(r.path)).append(": ").append(verdict).append(1, '\n');
  out_.add(text_);
}

// Files and bytes checked of the total, speed and failures so far, once the run has lasted a
// second, and then a few times a second; the lines written so far go out first, so that a
// terminal shows them as they come.
void Check::showProgress() {
  const auto now = Clock::now();
  if (now - start_ < kQuietStart || now - drawn_ < kTick) return;
  drawn_ = now;
  std::size_t checked, failures;
  std::uint64_t bytes;
  {
    std::lock_guard lock(mutex_);
    checked = checked_;
    bytes = checkedBytes_;
    failures = failures_;
  }
  out_.flush();
  const double seconds = std::chrono::duration<double>(now - hashingSince_).count();
  std::string line = "checked " + std::to_string(checked) + " of " + std::to_string(plan_.files) +
                     " files, " + amount(static_cast<double>(bytes)) + " of " +
                     amount(static_cast<double>(plan_.bytes)) + ", " +
                     amount(seconds > 0 ? static_cast<double>(bytes) / seconds : 0) + "/s, " +
                     std::to_string(failures) + " failed";
  out_.progress(line);
}

int Check::run() {
  {
    engine::Engine hashing(*this);
    engine_ = &hashing;
    hashingSince_ = Clock::now();
    for (const auto& segment : plan_.segments) {
      if (segment.folder == nullptr) {
        Record r;
        r.path = segment.at;
        r.verdict = segment.missing ? Verdict::missing : Verdict::unlisted;
        r.report = segment.report;
        if (segment.missing && mode_.prune) unmark(r);
        make(std::move(r));
        continue;
      }
      const verify::Folder& folder = *segment.folder;
      for (std::size_t i = segment.from; i < segment.to; ++i) {
        const Listing::Item item(folder.lines[i]);
        const auto facts = verify::factsOf(item);
        Record r;
        r.path.assign(folder.path).append(item.name());
        r.size = static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
        if (facts.listed == Listed::fresh) {
          if (!moves_.empty()) {
            const auto it = moves_.from.find(r.path);
            if (it != moves_.from.end()) r.move = &it->second;
          }
          r.adding = keeping_;
          if (!keeping_) r.verdict = r.move != nullptr ? Verdict::moved : Verdict::fresh;
        } else {
          // A file moved gets its line under its new name only.
          if (facts.gone && moves_.gone.count(r.path) != 0) continue;
          r.checksumRegular = facts.checksumRegular;
          if (mode_.prune && facts.gone) prune(r);
        }
        make(std::move(r));
      }
    }
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    for (;;) {
      pump(true);
      std::lock_guard lock(mutex_);
      if (window_.empty()) break;
    }
  }
  for (const std::string* gone : leaving_) {
    if (auto report = store_.remove(*gone)) {
      out_.error(*report);
      writeFailed_ = true;
    }
  }
  // Folders are recorded once what they hold is written, and unrecorded once it is gone.
  if (keeping_) {
    for (const auto& report : verify::settleRecords(store_, plan_.markers)) {
      out_.error(report);
      writeFailed_ = true;
    }
  }
  out_.flush();
  out_.erase();
  if (auto report = store_.sync()) {
    out_.error(*report);
    writeFailed_ = true;
  }

  // In sha256sum's order and words; like sha256sum, --status leaves them out.
  if (show_ != Show::nothing) {
    if (improper_ != 0)
      out_.error(plural(improper_, "checksum file is improperly formatted",
                        "checksum files are improperly formatted"));
    if (unreadable_ != 0)
      out_.error(
          plural(unreadable_, "listed file could not be read", "listed files could not be read"));
    if (mismatched_ != 0)
      out_.error(plural(mismatched_, "computed checksum did NOT match",
                        "computed checksums did NOT match"));
    if (damaged_ != 0)
      out_.error(plural(damaged_, "file changed without a later modification time: possible damage",
                        "files changed without a later modification time: possible damage"));
    if (missing_ != 0)
      out_.error(plural(missing_, "recorded folder is missing or has lost its checksums",
                        "recorded folders are missing or have lost their checksums"));
    summarize();
  }
  if (unlisted_ || writeFailed_) return 2;
  return improper_ + unreadable_ + mismatched_ + missing_ == 0 ? 0 : 1;
}

// "sha256sweep-verify: 12 checksums added, 3 updated, 1 removed", where anything was written
// or removed.
void Check::summarize() {
  if (!keeping_ || added_ + updated_ + removed_ + replaced_ + redated_ + moved_ == 0) return;
  std::string text(kPrefix);
  text += std::to_string(added_) + (added_ == 1 ? " checksum added, " : " checksums added, ");
  text += std::to_string(updated_) + " updated, " + std::to_string(removed_) + " removed";
  if (replaced_ != 0) text += ", " + std::to_string(replaced_) + " replaced";
  if (moved_ != 0) text += ", " + std::to_string(moved_) + " moved";
  if (redated_ != 0) text += ", " + std::to_string(redated_) + " re-dated";
  out_.error(text + "\n");
}

int check(Output& out, const std::string& folder, const Mode& mode, bool recursive,
          const verify::Exclusions& exclusions, Clock::time_point start) {
  // The folder is entered only when one is named, so that by default the current folder is
  // read in place, whatever its path.
  if (folder != ".") {
    if (auto f = plat::enterFolder(folder)) {
      out.error(causeLine(folder, f.code));
      return 2;
    }
  }
  // Sizes for as many names as the engine holds at once, or for all when a progress line tells
  // the bytes of the total.
  verify::Keeping keeping;
  keeping.on = mode.keep != Keep::nothing;
  keeping.changedOnly = mode.keep == Keep::add;
  const verify::Plan plan = verify::walk(
      folder, recursive, showsProgress(mode.show) ? SIZE_MAX : kInFlight, keeping, &exclusions);
  const verify::Moves moves = verify::findMoves(plan);
  return Check(out, mode, plan, moves, start).run();
}

}  // namespace

std::string causeLine(std::string_view what, std::error_code cause) {
  std::string text(kPrefix);
  text += what;
  text += ": ";
  text += plat::errorText(cause);
  text += '\n';
  return text;
}

bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs) {
  return sourceTimeNs - checksumTimeNs > kTimeSlackNs;
}

std::string escapeName(std::string_view name) {
  if (name.find_first_of("\n\\") == std::string_view::npos) return std::string(name);
  std::string out = "\\";
  for (const char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

int verifyMain(const std::vector<std::string>& args, std::string_view version) {
  const auto start = Clock::now();
  Output out;
  auto parsed = verify::parseOptions(args, version, out);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<verify::Options>(parsed);
  verify::Exclusions exclusions;
  for (const auto& pattern : options.excludes) {
    std::string why;
    if (!exclusions.add(pattern, why))
      return verify::usage(out, "bad pattern '" + pattern + "': " + why);
  }
  return check(out, options.folder, options.mode, options.recursive, exclusions, start);
}
