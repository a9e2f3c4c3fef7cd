#include "verify/report/summary.hpp"

#include <string>

#include "verify/base/text.hpp"
#include "verify/report/json.hpp"

namespace verify {

namespace {

// The warnings after the lines, when anything failed, in sha256sum's order and words; then the
// names of the files that may be damaged, so that a long report's few are not lost.
void warn(Output& out, const Counts& c) {
  if (c.improper != 0)
    out.error(plural(c.improper, "checksum file is improperly formatted",
                     "checksum files are improperly formatted"));
  if (c.unreadable != 0)
    out.error(
        plural(c.unreadable, "listed file could not be read", "listed files could not be read"));
  if (c.mismatched != 0)
    out.error(plural(c.mismatched, "computed checksum did NOT match",
                     "computed checksums did NOT match"));
  if (c.damaged != 0)
    out.error(plural(
        c.damaged, "file changed without a modification time that shows an edit: possible damage",
        "files changed without a modification time that shows an edit: possible damage"));
  if (c.missing != 0)
    out.error(plural(c.missing, "recorded folder is missing or has lost its checksums",
                     "recorded folders are missing or have lost their checksums"));
}

void listDamaged(Output& out, const Counts& c) {
  for (const auto& name : c.damagedNames)
    out.error(std::string(kPrefix) + "damaged: " + name + "\n");
  if (c.damaged > c.damagedNames.size())
    out.error(std::string(kPrefix) + "damaged: ... and " +
              std::to_string(c.damaged - c.damagedNames.size()) + " more\n");
}

// "sha256sweep-verify: 12 checksums added, 3 updated, 1 removed", where anything was written
// or removed.
void summarize(Output& out, const Mode& mode, const Counts& c) {
  if (mode.keep == Keep::nothing ||
      c.added + c.updated + c.removed + c.replaced + c.redated + c.moved == 0)
    return;
  std::string text(kPrefix);
  text += std::to_string(c.added) + (c.added == 1 ? " checksum added, " : " checksums added, ");
  text += std::to_string(c.updated) + " updated, " + std::to_string(c.removed) + " removed";
  if (c.replaced != 0) text += ", " + std::to_string(c.replaced) + " replaced";
  if (c.moved != 0) text += ", " + std::to_string(c.moved) + " moved";
  if (c.redated != 0) text += ", " + std::to_string(c.redated) + " re-dated";
  out.error(text + "\n");
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "sha256sweep-verify: 3 files repaired, 1 not repairable", where any file needed it.
void summarizeRepairs(Output& out, const Counts& c) {
  if (c.repaired + c.unrepaired == 0) return;
  out.error(std::string(kPrefix) + std::to_string(c.repaired) +
            (c.repaired == 1 ? " file repaired, " : " files repaired, ") +
            std::to_string(c.unrepaired) + " not repairable\n");
}

// "sha256sweep-verify: scrubbed 1,204 files (512.0 GiB) of 98,765 (20.5 TiB); oldest
// confirmation now 2026-11-17".
void summarizeScrub(Output& out, const Counts::Scrub& s) {
  std::string text(kPrefix);
  text += "scrubbed " + grouped(s.files) + (s.files == 1 ? " file (" : " files (") +
          amount(static_cast<double>(s.bytes)) + ") of " + grouped(s.ofFiles) + " (" +
          amount(static_cast<double>(s.ofBytes)) + ")";
  if (s.oldest != INT64_MAX) text += "; oldest confirmation now " + utcTime(s.oldest, false);
  out.error(text + "\n");
}

}  // namespace

void tell(Output& out, const Mode& mode, const Counts& counts) {
  if (mode.show == Show::nothing) return;
  warn(out, counts);
  if (!mode.json) listDamaged(out, counts);
  summarize(out, mode, counts);
  summarizeRepairs(out, counts);
  if (counts.scrub) summarizeScrub(out, *counts.scrub);
}

}  // namespace verify
