// The second half of a check: the lines of the report on their way from the walk's plan, through
// the engine, to standard output. check.cpp moves them along, keep.cpp reads checksum files and
// writes, removes or re-dates them, report.cpp turns each line into its text and the counts into
// warnings and the summary.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "verify/moves.hpp"
#include "verify/options.hpp"
#include "verify/output.hpp"
#include "verify/store.hpp"
#include "verify/walk.hpp"

namespace verify {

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
  // Only where damaged files are mended:
  repaired,  // damaged or gone, and a good copy put in its place
};

inline bool isFailure(Verdict v) {
  switch (v) {
    case Verdict::ok:
    case Verdict::fresh:
    case Verdict::moved:
    case Verdict::added:
    case Verdict::updated:
    case Verdict::replaced:
    case Verdict::removed:
    case Verdict::repaired:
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
  std::uint32_t pick = UINT32_MAX;    // a scrub's: its place among the files with checksums
  const Moves::Move* move = nullptr;  // the gone file it may be, by its digest
  const std::string* from = nullptr;  // a folder moved whole: where it was
  std::string report;                 // the line for standard error, where one is already made
  std::string repairedFrom;           // repaired: the copy; not repaired: where none was found
  bool hashed = false;                // `got` is its digest
  bool timed = false;                 // `mtime` is its time, as it was once hashed
  Digest got{};
  std::int64_t mtime = 0;
  std::int64_t handed = 0;  // a scrub: the real-time clock when it went to the engine
};

// What a run's lines came to, kept across the parts of a run (--add, then --scrub): for the
// warnings, the summaries, the exit status, the JSON totals and the metrics.
struct Counts {
  std::size_t ok = 0, fresh = 0, improper = 0, unreadable = 0, mismatched = 0, damaged = 0,
              modified = 0, missing = 0, unsettled = 0, added = 0, updated = 0, removed = 0,
              replaced = 0, redated = 0, moved = 0;
  // --repair-from: files mended, and files that needed it but were not.
  std::size_t repaired = 0, unrepaired = 0;
  std::size_t files = 0;     // lines of files hashed or looked for
  std::uint64_t bytes = 0;   // their sizes
  bool unlisted = false;     // a folder could not be listed
  bool writeFailed = false;  // a checksum file or record could not be written or removed
  // FAILED lines by the reason their JSON objects give.
  std::map<std::string_view, std::size_t> reasons;
  // The first few plain FAILED lines' names, for the list after the warnings.
  std::vector<std::string> damagedNames;
  // A scrub: what it took of the files with checksums, and the oldest confirmation left.
  struct Scrub {
    std::size_t files = 0, ofFiles = 0;
    std::uint64_t bytes = 0, ofBytes = 0;
    std::int64_t oldest = INT64_MAX;  // INT64_MAX: no file with a checksum
    bool failed = false;              // a checksum file could not be re-dated
  };
  std::optional<Scrub> scrub;

  // Lines by outcome, in the words of the report: what the JSON totals and the metrics count.
  std::vector<std::pair<std::string_view, std::size_t>> outcomes() const {
    return {{"OK", ok},
            {"FAILED", improper + unreadable + mismatched + missing},
            {"NEW", fresh},
            {"ADDED", added},
            {"UPDATED", updated},
            {"REPLACED", replaced},
            {"REMOVED", removed},
            {"MOVED", moved},
            {"REPAIRED", repaired}};
  }

  int status() const {
    if (unlisted || writeFailed || (scrub && scrub->failed)) return 2;
    return improper + unreadable + mismatched + missing == 0 ? 0 : 1;
  }
};
inline constexpr std::size_t kDamagedListed = 20;

class Pick;
class Repairer;

// What a run does about damaged files: nothing, or with --repair-from the repairer, and
// whether gone files are copied back too.
struct Mending {
  Repairer* repairer = nullptr;
  bool missing = false;  // --repair-missing
};

// The warnings, the list of files that may be damaged, and the summaries on standard error,
// unless --status; the exit status is counts.status().
void tell(Output& out, const Mode& mode, const Counts& counts);

// The second half of a check: reads the checksum files and hands their sources to the engine
// in the report's order, and writes each line once all before it are known. With a pick, only
// the files of a scrub, round by round.
class Check final : public engine::Sink {
 public:
  Check(Output& out, const Mode& mode, const Plan& plan, const Moves& moves,
        Clock::time_point start, Counts& counts, Pick* pick = nullptr, Mending mending = {})
      : out_(out),
        show_(mode.show),
        mode_(mode),
        keeping_(mode.keep != Keep::nothing),
        looks_(mode.json || pick != nullptr),
        store_(plan.share),
        plan_(plan),
        moves_(moves),
        start_(start),
        progress_(showsProgress(mode.show)),
        counts_(counts),
        pick_(pick),
        mending_(mending) {}

  // Makes and writes every line; the caller tells the warnings and summaries from the counts.
  void run();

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
  void opening(std::string_view name) override;

  void digested(std::string_view name, const Digest& digest, const plat::File& source,
                const plat::Stamp& opened) override;

  void failed(std::string_view name, const plat::Failure& failure) override;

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
  void conclude(Record& r, Verdict v, const plat::Stamp& after);

  // The engine's outcome for a source. Under the mutex.
  void decide(Record& r, Verdict v);

  // For the progress line. Under the mutex.
  void tally(const Record& r);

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

  // The checksum file, and what --update, --add and --prune make of a line (keep.cpp).
  static void readChecksum(Record& r, bool careful);
  Verdict keep(Record& r, Verdict v, const Digest& digest, const plat::Stamp& after, bool steady);
  void prune(Record& r);
  void unmark(Record& r);
  // The report (report.cpp).
  void write(Record& r);
  void mend(Record& r);
  void showProgress();

  void makeFolderLines(const Segment& segment);
  Record fileLine(const Segment& segment, std::size_t i);
  void drain();
  void make(Record&& r);
  bool add(Record&& r);
  void pump(bool wait);

  Output& out_;
  const Show show_;
  const Mode mode_;
  const bool keeping_;  // --update or --add
  const bool looks_;    // every file hashed has its time taken, for --json or a scrub
  Store store_;
  const Plan& plan_;
  const Moves& moves_;
  const Clock::time_point start_;
  const bool progress_;
  engine::Engine* engine_ = nullptr;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> window_;                       // lines not yet written, in order
  std::vector<Record*> again_;                      // sources to hash once more
  std::vector<const std::string*> leaving_;         // gone paths whose checksum now has a new name
  std::vector<const std::string*> leavingFolders_;  // gone folders recorded under a new name
  std::size_t undecided_ = 0;                       // lines waiting for the engine
  bool waiting_ = false;                            // the main thread waits for ready()
  bool finishing_ = false;                          // every line is made
  std::size_t checked_ = 0;                         // for the progress line
  std::uint64_t checkedBytes_ = 0;
  std::size_t failures_ = 0;

  // The main thread's own.
  std::vector<Record> written_;
  std::vector<Record*> resubmit_;
  std::string text_;
  Clock::time_point hashingSince_, drawn_;
  std::size_t made_ = 0;
  Counts& counts_;
  Pick* const pick_;
  const Mending mending_;
};

}  // namespace verify
