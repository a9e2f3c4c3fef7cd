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

#include "engine/completion.hpp"
#include "engine/engine.hpp"
#include "verify/base/counts.hpp"
#include "verify/base/record.hpp"
#include "verify/base/request.hpp"
#include "verify/base/times.hpp"
#include "verify/report/output.hpp"
#include "verify/store/store.hpp"
#include "verify/tree/moves.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

// Sources handed to the engine and not yet hashed, at most.
inline constexpr std::size_t kInFlight = engine::kInFlight;
// Lines kept at most before they are written: the ones behind a long file wait for it.
constexpr std::size_t kWindow = 32768;
constexpr auto kTick = std::chrono::milliseconds(250);  // progress line redrawn at most this often
constexpr auto kQuietStart = std::chrono::seconds(1);   // and first shown after this

class Pick;
class Repairer;

// What a run does about damaged files: nothing, or with --repair-from the repairer, and
// whether gone files are copied back too.
struct Mending {
  Repairer* repairer = nullptr;
  bool missing = false;  // --repair-missing
};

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
