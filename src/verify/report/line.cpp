#include "verify/report/line.hpp"

#include <array>
#include <string_view>

#include "verify/base/text.hpp"
#include "verify/report/json.hpp"

namespace verify {

namespace {

// "NEW: MOVED from OLD", "NAME: REPAIRED from COPY": where either name needs escapes, both
// are escaped, behind one mark.
void appendPair(std::string& out, std::string_view path, std::string_view words,
                std::string_view from) {
  std::string to = escapeName(path), was = escapeName(from);
  const bool marked = to.size() != path.size() || was.size() != from.size();
  if (to.size() != path.size()) to.erase(0, 1);
  if (was.size() != from.size()) was.erase(0, 1);
  out.append(marked ? "\\" : "")
      .append(to)
      .append(": ")
      .append(words)
      .append(" from ")
      .append(was)
      .append(1, '\n');
}

// The system's words at the end of a report line "sha256sweep-verify: WHAT: CAUSE".
std::string_view causeOf(std::string_view report) {
  while (!report.empty() && report.back() == '\n') report.remove_suffix(1);
  const std::size_t at = report.rfind(": ");
  return at == std::string_view::npos ? report : report.substr(at + 2);
}

// Where a moved file or folder was.
std::string_view movedFrom(const Record& r) {
  if (r.from != nullptr) return *r.from;
  if (r.verdict == Verdict::moved && r.move != nullptr) return r.move->was;
  return {};
}

void appendJsonLine(std::string& out, const Record& r, const Meaning& m, bool gone) {
  const bool folder = !r.path.empty() && r.path.back() == '/';
  JsonLine line;
  line.type = folder ? "folder" : "file";
  line.path = r.path;
  line.outcome = m.outcome;
  line.reason = m.reasonFor(gone);
  line.from = r.verdict == Verdict::repaired ? std::string_view(r.repairedFrom) : movedFrom(r);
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
      !(r.verdict == Verdict::unreadable && gone))
    line.size = r.size;
  if (r.timed) line.mtime = r.mtime;
  // The system's words for what failed: the source's, or those of the report already made
  // about its checksum file, its folder or a write; a file without a good copy says so.
  std::string cause;
  if (r.verdict == Verdict::unreadable) {
    cause = plat::errorText(r.failure.code);
  } else if (r.verdict == Verdict::unreadableChecksum || r.verdict == Verdict::missing) {
    cause = causeOf(r.report);
  }
  if (r.writeFailed && cause.empty()) cause = causeOf(r.report);
  if (r.verdict != Verdict::repaired && !r.repairedFrom.empty())
    cause = "no good copy in " + r.repairedFrom;
  line.error = cause;
  line.redated = r.redated;
  appendJson(out, line);
}

}  // namespace

void appendLine(std::string& out, const Record& r, bool json) {
  const Meaning& m = meaning(r.verdict);
  if (json) {
    appendJsonLine(out, r, m, plat::isMissing(r.failure));
  } else if (r.verdict == Verdict::moved || r.verdict == Verdict::repaired) {
    appendPair(out, r.path, m.words,
               r.verdict == Verdict::moved ? movedFrom(r) : std::string_view(r.repairedFrom));
  } else if (!r.repairedFrom.empty()) {
    out.append(escapeName(r.path))
        .append(": FAILED (no good copy in ")
        .append(r.repairedFrom)
        .append(")\n");
  } else {
    out.append(escapeName(r.path)).append(": ").append(m.words).append(1, '\n');
  }
}

}  // namespace verify
