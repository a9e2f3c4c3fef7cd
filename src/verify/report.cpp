#include "verify/check.hpp"
#include "verify/verify.hpp"

namespace verify {

namespace {

// "NEW: MOVED from OLD": where either name needs escapes, both are escaped, behind one mark.
std::string movedLine(std::string_view path, std::string_view from) {
  std::string to = escapeName(path), was = escapeName(from);
  const bool marked = to.size() != path.size() || was.size() != from.size();
  if (to.size() != path.size()) to.erase(0, 1);
  if (was.size() != from.size()) was.erase(0, 1);
  return (marked ? "\\" : "") + to + ": MOVED from " + was + "\n";
}

}  // namespace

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
      text_.assign(movedLine(r.path, r.from != nullptr ? *r.from : r.move->gone));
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

// The warnings after the lines, when anything failed.
void Check::warn() {
  if (improper_ != 0)
    out_.error(plural(improper_, "checksum file is improperly formatted",
                      "checksum files are improperly formatted"));
  if (unreadable_ != 0)
    out_.error(
        plural(unreadable_, "listed file could not be read", "listed files could not be read"));
  if (mismatched_ != 0)
    out_.error(
        plural(mismatched_, "computed checksum did NOT match", "computed checksums did NOT match"));
  if (damaged_ != 0)
    out_.error(plural(damaged_, "file changed without a later modification time: possible damage",
                      "files changed without a later modification time: possible damage"));
  if (missing_ != 0)
    out_.error(plural(missing_, "recorded folder is missing or has lost its checksums",
                      "recorded folders are missing or have lost their checksums"));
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

}  // namespace verify
