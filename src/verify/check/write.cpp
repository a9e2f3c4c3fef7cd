#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/check/check.hpp"
#include "verify/check/scrub.hpp"
#include "verify/repair/repair.hpp"
#include "verify/report/json.hpp"

namespace verify {

namespace {

// "NEW: MOVED from OLD", "NAME: REPAIRED from COPY": where either name needs escapes, both
// are escaped, behind one mark.
std::string pairLine(std::string_view path, std::string_view words, std::string_view from) {
  std::string to = escapeName(path), was = escapeName(from);
  const bool marked = to.size() != path.size() || was.size() != from.size();
  if (to.size() != path.size()) to.erase(0, 1);
  if (was.size() != from.size()) was.erase(0, 1);
  return (marked ? "\\" : "") + to + ": " + std::string(words) + " from " + was + "\n";
}

}  // namespace

namespace {

// What a line says: its words in the text report, and its outcome and reason in the JSON one.
struct Said {
  std::string_view text, outcome, reason;
};

Said said(const Record& r) {
  switch (r.verdict) {
    case Verdict::ok:
      return {"OK", "OK", ""};
    case Verdict::modified:
      return {"FAILED (modified since its checksum)", "FAILED", "modified"};
    case Verdict::damaged:
      return {"FAILED", "FAILED", "damage"};
    case Verdict::unreadable:
      return {"FAILED open or read", "FAILED",
              plat::isMissing(r.failure) ? "missing" : "unreadable"};
    case Verdict::unreadableChecksum:
      return {"FAILED open or read", "FAILED", "unreadable checksum file"};
    case Verdict::improper:
      return {"FAILED improperly formatted checksum file", "FAILED", "improperly formatted"};
    case Verdict::fresh:
      return {"NEW", "NEW", ""};
    case Verdict::moved:
      return {"MOVED", "MOVED", ""};
    case Verdict::missing:
      return {"FAILED open or read", "FAILED", "missing"};
    case Verdict::added:
      return {"ADDED", "ADDED", ""};
    case Verdict::updated:
      return {"UPDATED", "UPDATED", "modified"};
    case Verdict::replaced:
      return {"REPLACED improperly formatted checksum file", "REPLACED", "improperly formatted"};
    case Verdict::removed:
      return {"REMOVED", "REMOVED", "missing"};
    case Verdict::unsettled:
      return {"FAILED changed while it was read", "FAILED", "changed while read"};
    case Verdict::repaired:
      return {"REPAIRED", "REPAIRED", r.failure ? "missing" : "damage"};
    case Verdict::pending:
    case Verdict::unlisted:
      break;
  }
  return {};
}

// The system's words at the end of a report line "sha256sweep-verify: WHAT: CAUSE".
std::string_view causeOf(std::string_view report) {
  while (!report.empty() && report.back() == '\n') report.remove_suffix(1);
  const std::size_t at = report.rfind(": ");
  return at == std::string_view::npos ? report : report.substr(at + 2);
}

}  // namespace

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
      ++counts_.repaired;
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

void Check::write(Record& r) {
  Counts& c = counts_;
  if (mending_.repairer != nullptr) mend(r);
  if (r.writeFailed) {
    c.writeFailed = true;
    // An unreadable checksum file's line tells its own report.
    if (r.verdict != Verdict::unreadableChecksum && !r.report.empty()) out_.error(r.report);
  }
  if (r.pick != UINT32_MAX) {
    pick_->reached(r.pick, r.redated ? std::optional<std::int64_t>(r.handed) : std::nullopt);
  } else if (r.redated) {
    ++c.redated;
  }
  std::string cause;
  switch (r.verdict) {
    case Verdict::pending:
      return;  // never: only decided lines are written
    case Verdict::unlisted:
      out_.error(r.report);
      c.unlisted = true;
      return;
    case Verdict::ok:
      ++c.ok;
      break;
    case Verdict::modified:
      ++c.mismatched;
      ++c.modified;
      break;
    case Verdict::damaged:
      ++c.mismatched;
      if (++c.damaged <= kDamagedListed) c.damagedNames.push_back(escapeName(r.path));
      break;
    case Verdict::unreadable:
      cause = plat::errorText(r.failure.code);
      out_.error(causeLine(escapeName(r.path), r.failure.code));
      ++c.unreadable;
      break;
    case Verdict::unreadableChecksum:
    case Verdict::missing:
      cause = causeOf(r.report);
      out_.error(r.report);
      ++(r.verdict == Verdict::missing ? c.missing : c.unreadable);
      break;
    case Verdict::improper:
      ++c.improper;
      break;
    case Verdict::fresh:
      ++c.fresh;
      break;
    case Verdict::moved:
      ++c.moved;
      break;
    case Verdict::added:
      ++c.added;
      break;
    case Verdict::updated:
      ++c.updated;
      break;
    case Verdict::replaced:
      ++c.replaced;
      break;
    case Verdict::removed:
      ++c.removed;
      break;
    case Verdict::repaired:
      break;
    case Verdict::unsettled:
      ++c.unreadable;
      ++c.unsettled;
      break;
  }
  const Said what = said(r);
  if (isFailure(r.verdict)) ++c.reasons[what.reason];
  // --add tells only what it wrote, removed or could not do.
  const bool quiet = show_ == Show::failures || mode_.keep == Keep::add;
  if (show_ == Show::nothing || (quiet && r.verdict == Verdict::ok)) return;
  const bool folder = !r.path.empty() && r.path.back() == '/';
  const std::string_view from = r.from != nullptr ? std::string_view(*r.from)
                                : r.verdict == Verdict::moved && r.move != nullptr
                                    ? std::string_view(r.move->gone)
                                    : std::string_view();
  if (mode_.json) {
    JsonLine line;
    line.type = folder ? "folder" : "file";
    line.path = r.path;
    line.outcome = what.outcome;
    line.reason = what.reason;
    line.from = r.verdict == Verdict::repaired ? std::string_view(r.repairedFrom) : from;
    std::array<char, 64> want, got;
    if (!folder && r.checksumRead && r.checksum == Verdict::pending) {
      want = toHex(r.want);
      line.expected = {want.data(), want.size()};
    }
    if (r.hashed) {
      got = toHex(r.got);
      line.computed = {got.data(), got.size()};
    }
    if (!folder && r.verdict != Verdict::removed && r.verdict != Verdict::missing &&
        !(r.verdict == Verdict::unreadable && plat::isMissing(r.failure)))
      line.size = r.size;
    if (r.timed) line.mtime = r.mtime;
    if (r.writeFailed && cause.empty()) cause = causeOf(r.report);
    std::string noCopy;
    if (r.verdict != Verdict::repaired && !r.repairedFrom.empty()) {
      noCopy = "no good copy in " + r.repairedFrom;
      cause = noCopy;
    }
    line.error = cause;
    line.redated = r.redated;
    text_.clear();
    appendJson(text_, line);
    out_.add(text_);
    return;
  }
  if (r.verdict == Verdict::moved) {
    text_.assign(pairLine(r.path, "MOVED", from));
  } else if (r.verdict == Verdict::repaired) {
    text_.assign(pairLine(r.path, "REPAIRED", r.repairedFrom));
  } else if (!r.repairedFrom.empty()) {
    text_.assign(escapeName(r.path))
        .append(": FAILED (no good copy in ")
        .append(r.repairedFrom)
        .append(")\n");
  } else {
    text_.assign(escapeName(r.path)).append(": ").append(what.text).append(1, '\n');
  }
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

}  // namespace verify
