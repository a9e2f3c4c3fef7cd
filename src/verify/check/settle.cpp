#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/check/check.hpp"
#include "verify/check/scrub.hpp"
#include "verify/repair/repair.hpp"
#include "verify/report/line.hpp"
#include "verify/report/progress.hpp"

namespace verify {

// --repair-from: a file that may be damaged, or with --repair-missing one that is gone, gets
// a good copy in its place where one is found. Here, once the engine is done with the file:
// Windows renames nothing over a file still open.
void Check::mend(Record& r) {
  const bool gone = r.verdict == Verdict::unreadable && plat::isMissing(r.failure) &&
                    r.checksumRead && r.checksum == Verdict::pending;
  if (r.verdict != Verdict::damaged && !(gone && mending_.missing)) return;
  const Repaired done = mending_.repairer->repair(
      r.path, r.want, gone ? std::nullopt : std::optional<std::uint64_t>(r.size));
  if (done.report) out_.error(*done.report);
  switch (done.how) {
    case Repaired::How::repaired:
      r.verdict = Verdict::repaired;
      r.repairedFrom = done.from;
      break;
    case Repaired::How::noCopy:
      r.repairedFrom = done.from;
      ++counts_.unrepaired;
      break;
    case Repaired::How::failed:
      counts_.writeFailed = true;
      ++counts_.unrepaired;
      break;
    case Repaired::How::readOnly:
      ++counts_.unrepaired;
      break;
  }
}

// A decided line's last word: mended where it can be, its scrub's file reached, its reports
// on standard error, its counts; then written, unless the run shows no such line.
void Check::settle(Record& r) {
  if (mending_.repairer != nullptr) mend(r);
  if (r.writeFailed) {
    counts_.writeFailed = true;
    // An unreadable checksum file's line tells its own report.
    if (r.verdict != Verdict::unreadableChecksum && !r.report.empty()) out_.error(r.report);
  }
  if (r.pick != UINT32_MAX) {
    pick_->reached(r.pick, r.redated ? std::optional<std::int64_t>(r.handed) : std::nullopt);
  } else if (r.redated) {
    ++counts_.redated;
  }
  switch (r.verdict) {
    case Verdict::pending:
      return;  // never: only decided lines are settled
    case Verdict::unlisted:
      out_.error(r.report);
      counts_.unlisted = true;
      return;
    case Verdict::unreadable:
      out_.error(causeLine(escapeName(r.path), r.failure.code));
      break;
    case Verdict::unreadableChecksum:
    case Verdict::missing:
      out_.error(r.report);
      break;
    default:
      break;
  }
  count(r);
  // --add tells only what it wrote, removed or could not do.
  const bool quiet = show_ == Show::failures || mode_.keep == Keep::add;
  if (show_ == Show::nothing || (quiet && r.verdict == Verdict::ok)) return;
  text_.clear();
  appendLine(text_, r, mode_.json);
  out_.add(text_);
}

// The counts a line adds to, as the table of verdicts says; the first few damaged files are
// named after the warnings.
void Check::count(const Record& r) {
  const Meaning& m = meaning(r.verdict);
  if (m.counted != nullptr) ++(counts_.*m.counted);
  if (m.within != nullptr) ++(counts_.*m.within);
  const bool gone = plat::isMissing(r.failure);
  if (m.goneWithin != nullptr && gone) ++(counts_.*m.goneWithin);
  if (r.verdict == Verdict::damaged && counts_.damaged <= kDamagedListed)
    counts_.damagedNames.push_back(escapeName(r.path));
  if (m.failure) ++counts_.reasons[m.reasonFor(gone)];
}

// Files and bytes checked of the total, speed and failures so far, once the run has lasted a
// second, and then a few times a second; the lines written so far go out first, so that a
// terminal shows them as they come.
void Check::showProgress() {
  const auto now = Clock::now();
  if (now - start_ < kQuietStart || now - drawn_ < kTick) return;
  drawn_ = now;
  const Checked checked = window_.checked();
  Progress p;
  p.files = checked.files;
  p.bytes = checked.bytes;
  p.failures = checked.failures;
  out_.flush();
  p.ofFiles = plan_.files;
  p.ofBytes = plan_.bytes;
  p.seconds = std::chrono::duration<double>(now - hashingSince_).count();
  out_.progress(progressText(p));
}

}  // namespace verify
