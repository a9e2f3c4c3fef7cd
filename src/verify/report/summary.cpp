/*
 * Turns a run's counts into its closing lines on standard error. tell() sets the order: warnings
 * first, then damaged names, then what was written, repaired and scrubbed. Each helper leaves out
 * what has nothing to say, so a run without findings or changes adds no line here. Everything goes
 * through Output::error, which flushes the buffered report first, so these lines follow the
 * report's own.
 */
#include "verify/report/summary.hpp"

#include <cstdint>
#include <string>

#include "format/format.hpp"
#include "verify/base/text.hpp"
#include "verify/report/json.hpp"

namespace verify {

namespace {

// "256 MiB" of a whole number of units, "2.5 GiB" else.
std::string sizeWords(std::uint64_t bytes) {
  std::string text = amount(static_cast<double>(bytes));
  // The space in the pattern ties it to a zero decimal right before the unit; erasing two
  // characters keeps that space, so "256.0 MiB" becomes "256 MiB". Plain bytes have no point and
  // pass unchanged.
  if (const auto point = text.find(".0 "); point != std::string::npos) text.erase(point, 2);
  return text;
}

// The warnings after the lines, when anything failed, in sha256sum's order and words (its
// "could not be read" for what neither is gone nor changed while read); then the names of the
// files that may be damaged, so that a long report's few are not lost.
void warn(Output& out, const Mode& mode, const Counts& c) {
  if (c.improper != 0)
    out.error(plural(c.improper, "checksum file is improperly formatted",
                     "checksum files are improperly formatted"));
  // The unreadable count includes the gone and the changed files, which get warnings of their own
  // below: of 5 unreadable with 2 gone and 1 changed, 2 are told here. The counts are unsigned, so
  // the two must never add up to more than the total.
  if (const std::size_t unread = c.unreadable - c.gone - c.unsettled; unread != 0)
    out.error(plural(unread, "listed file could not be read", "listed files could not be read"));
  if (c.gone != 0) out.error(plural(c.gone, "listed file is missing", "listed files are missing"));
  if (c.unsettled != 0)
    out.error(plural(c.unsettled, "listed file changed while it was read",
                     "listed files changed while they were read"));
  if (c.mismatched != 0)
    out.error(plural(c.mismatched, "computed checksum did NOT match",
                     "computed checksums did NOT match"));
  if (c.damaged != 0)
    out.error(plural(
        c.damaged, "file changed without a modification time that shows an edit: possible damage",
        "files changed without a modification time that shows an edit: possible damage"));
  if (c.differs != 0)
    out.error(
        plural(c.differs, "file differs from the manifest", "files differ from the manifest"));
  if (c.disagreed != 0)
    out.error(plural(c.disagreed, "checksum file disagrees with the manifest",
                     "checksum files disagree with the manifest"));
  if (c.missing != 0)
    out.error(plural(c.missing, "recorded folder is missing or has lost its checksums",
                     "recorded folders are missing or have lost their checksums"));
  if (c.large != 0) {
    // The wording follows the bound: a size given by the user may itself still be reached, while
    // the built-in limit is already too much.
    const std::string of = mode.maxSize ? "larger than " + sizeWords(*mode.maxSize)
                                        : "of " + sizeWords(kSizeLimit) + " or more";
    out.error(
        plural(c.large, "file " + of + " has no checksum", "files " + of + " have no checksum"));
  }
}

void listDamaged(Output& out, const Counts& c) {
  for (const auto& name : c.damagedNames)
    out.error(std::string(kPrefix) + "damaged: " + name + "\n");
  // The list of names can be shorter than the count; the rest is told as a number, so 50 damaged
  // with 20 names ends in "30 more".
  if (c.damaged > c.damagedNames.size())
    out.error(std::string(kPrefix) + "damaged: ... and " +
              std::to_string(c.damaged - c.damagedNames.size()) + " more\n");
}

// "sha256sweep-verify: 12 checksums added, 3 updated, 1 removed", where anything was written
// or removed.
void summarize(Output& out, const Mode& mode, const Counts& c) {
  // Files too large are not part of this sum: alone they bring no summary, only their warning, and
  // are added below to a summary that is written anyway.
  if (mode.keep == Keep::nothing ||
      c.added + c.imported + c.updated + c.removed + c.replaced + c.redated + c.moved == 0)
    return;
  std::string text(kPrefix);
  text += std::to_string(c.added) + (c.added == 1 ? " checksum added, " : " checksums added, ");
  text += std::to_string(c.updated) + " updated, " + std::to_string(c.removed) + " removed";
  if (c.imported != 0) text += ", " + std::to_string(c.imported) + " imported";
  if (c.replaced != 0) text += ", " + std::to_string(c.replaced) + " replaced";
  if (c.moved != 0) text += ", " + std::to_string(c.moved) + " moved";
  if (c.redated != 0) text += ", " + std::to_string(c.redated) + " re-dated";
  if (c.large != 0)
    text +=
        ", " + std::to_string(c.large) + (c.large == 1 ? " file too large" : " files too large");
  out.error(text + "\n");
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 98765 gets one
    // before its third digit, giving 98,765. The test on i keeps 123 from starting with one.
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
  // INT64_MAX marks that there is no oldest confirmation, so no date is made of it.
  if (s.oldest != INT64_MAX) text += "; oldest confirmation now " + utcTime(s.oldest, false);
  out.error(text + "\n");
}

}  // namespace

void tell(Output& out, const Mode& mode, const Counts& counts) {
  if (mode.show == Show::nothing) return;
  warn(out, mode, counts);
  // With JSON output the names are left out here, but the warnings and summaries still come.
  if (!mode.json) listDamaged(out, counts);
  summarize(out, mode, counts);
  summarizeRepairs(out, counts);
  if (counts.scrub) summarizeScrub(out, *counts.scrub);
}

}  // namespace verify
