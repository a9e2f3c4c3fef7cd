// The second half of a check: the lines of the report on their way from the walk's plan, through
// the engine, to standard output. check.cpp moves them from the plan through the engine and the
// window (window.cpp) to be written, keep.cpp reads checksum files and tells what --update,
// --add and --prune make of a line, settle.cpp gives each decided line its last word (repairs,
// the scrub's pick, the counts, the progress line) before report/line.cpp writes it, and
// scrub.cpp picks a scrub's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "verify/base/counts.hpp"
#include "verify/base/record.hpp"
#include "verify/base/request.hpp"
#include "verify/base/times.hpp"
#include "verify/check/window.hpp"
#include "verify/report/output.hpp"
#include "verify/store/store.hpp"
#include "verify/tree/manifest.hpp"
#include "verify/tree/moves.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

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
        window_(keeping_, progress_, kTick),
        counts_(counts),
        pick_(pick),
        mending_(mending) {}

  // Makes and writes every line; the caller tells the warnings and summaries from the counts.
  void run();

  // --import: the files the manifest lists are checked against its digests too.
  void importing(const Manifest* manifest) { manifest_ = manifest; }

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
  // The outcome of a source that was hashed: a line, or another pass of the engine.
  void conclude(Record& r, Verdict v, const plat::Stamp& after);

  // The checksum file, and what --update, --add and --prune make of a line (keep.cpp).
  static void readChecksum(Record& r, bool careful);
  Verdict keep(Record& r, Verdict v, const Digest& digest, const plat::Stamp& after, bool steady);
  void prune(Record& r);
  void unmark(Record& r);
  // The old records of folders moved whole that may go now (with --shard, or left by shares);
  // the report lines of what could not be removed. `told`: the new paths of those whose move
  // is known told, looked at before the run settles its records (toldFolderMoves).
  std::vector<const std::string*> toldFolderMoves() const;
  std::vector<std::string> settleFolderMoves(const std::vector<const std::string*>& told);
  void settleAbove(const std::string& folder, std::vector<std::string>& reports);
  // A decided line's repairs, counts and text, and the progress line (settle.cpp).
  void settle(Record& r);
  void mend(Record& r);
  void count(const Record& r);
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
  Window window_;

  std::mutex leavingMutex_;
  // Gone paths whose checksum now has a new name, and that name.
  std::vector<std::pair<const std::string*, std::string>> leaving_;

  // The main thread's own.
  std::vector<const std::string*> leavingFolders_;  // gone folders recorded under a new name
  std::vector<Record> written_;
  std::vector<Record*> resubmit_;
  std::string text_;
  Clock::time_point hashingSince_, drawn_;
  std::size_t made_ = 0;
  Counts& counts_;
  Pick* const pick_;
  const Mending mending_;
  const Manifest* manifest_ = nullptr;
};

}  // namespace verify
