// What the checker decides of each name: one verdict a line of the report, and what each
// verdict means, in one table that the report's words, the JSON outcomes and reasons, the
// counts and the exit status all read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "verify/base/counts.hpp"

namespace verify {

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
  // Only where a manifest is imported (--import):
  imported,   // NEW, matched the manifest, and its checksum written
  differs,    // no checksum file, and a digest other than the manifest's
  disagrees,  // its checksum file keeps another digest than the manifest's
  // Only where damaged files are mended:
  repaired,  // damaged or gone, and a good copy put in its place
};
inline constexpr std::size_t kVerdicts = static_cast<std::size_t>(Verdict::repaired) + 1;

// What a verdict means: whether its line is a failure (FAILED, and exit status 1), its words
// in the text report, its outcome and reason in the JSON one, and the counts its lines add to.
struct Meaning {
  Verdict verdict;
  bool failure;
  std::string_view words;    // after "NAME: "; empty where the verdict makes no line
  std::string_view outcome;  // OK, FAILED, NEW, ...; empty where it makes no line
  std::string_view reason;   // of a failure, and of a few lines that are none; else empty
  // The reason instead where the file is gone: the same words tell an unreadable file from
  // one that is not there, and a file mended from one put back.
  std::string_view goneReason;
  // The count of its kind for the warnings, the summaries and the totals, and one that tells
  // some of those apart (the damaged among the mismatched, the changed while read among the
  // unreadable); none for the verdicts that count in no line.
  std::size_t Counts::*counted;
  std::size_t Counts::*within = nullptr;
  // One more that tells apart those whose file is gone.
  std::size_t Counts::*goneWithin = nullptr;

  std::string_view reasonFor(bool gone) const {
    return gone && !goneReason.empty() ? goneReason : reason;
  }
};

// In the order of the outcomes in the JSON totals and the metrics, which name each outcome
// where it first appears here.
inline constexpr Meaning kMeanings[] = {
    {Verdict::ok, false, "OK", "OK", "", "", &Counts::ok},
    {Verdict::modified, true, "FAILED (modified since its checksum)", "FAILED", "modified", "",
     &Counts::mismatched, &Counts::modified},
    {Verdict::damaged, true, "FAILED", "FAILED", "damage", "", &Counts::mismatched,
     &Counts::damaged},
    {Verdict::unreadable, true, "FAILED open or read", "FAILED", "unreadable", "missing",
     &Counts::unreadable, nullptr, &Counts::gone},
    {Verdict::unreadableChecksum, true, "FAILED open or read", "FAILED", "unreadable checksum file",
     "", &Counts::unreadable},
    {Verdict::improper, true, "FAILED improperly formatted checksum file", "FAILED",
     "improperly formatted", "", &Counts::improper},
    {Verdict::missing, true, "FAILED open or read", "FAILED", "missing", "", &Counts::missing},
    {Verdict::differs, true, "FAILED (differs from the manifest)", "FAILED",
     "differs from the manifest", "", &Counts::mismatched, &Counts::differs},
    {Verdict::disagrees, true, "FAILED (the manifest and its checksum file disagree)", "FAILED",
     "manifest disagrees", "", &Counts::disagreed},
    {Verdict::unsettled, true, "FAILED changed while it was read", "FAILED", "changed while read",
     "", &Counts::unreadable, &Counts::unsettled},
    {Verdict::fresh, false, "NEW", "NEW", "", "", &Counts::fresh},
    {Verdict::added, false, "ADDED", "ADDED", "", "", &Counts::added},
    {Verdict::updated, false, "UPDATED", "UPDATED", "modified", "", &Counts::updated},
    {Verdict::replaced, false, "REPLACED improperly formatted checksum file", "REPLACED",
     "improperly formatted", "", &Counts::replaced},
    {Verdict::removed, false, "REMOVED", "REMOVED", "missing", "", &Counts::removed},
    {Verdict::moved, false, "MOVED", "MOVED", "", "", &Counts::moved},
    {Verdict::repaired, false, "REPAIRED", "REPAIRED", "damage", "missing", &Counts::repaired},
    {Verdict::imported, false, "IMPORTED", "IMPORTED", "", "", &Counts::imported},
    // A folder that cannot be listed fails the run (status 2) through its report alone.
    {Verdict::unlisted, true, "", "", "", "", nullptr},
    // Never written: only decided lines are.
    {Verdict::pending, true, "", "", "", "", nullptr},
};

namespace detail {

// Each verdict's row of kMeanings.
inline constexpr auto kMeaningRow = [] {
  std::array<std::uint8_t, kVerdicts> row{};
  std::array<bool, kVerdicts> seen{};
  for (std::size_t i = 0; i < std::size(kMeanings); ++i) {
    const auto v = static_cast<std::size_t>(kMeanings[i].verdict);
    if (seen[v]) throw "a verdict with two rows";
    seen[v] = true;
    row[v] = static_cast<std::uint8_t>(i);
  }
  for (const bool s : seen)
    if (!s) throw "a verdict without a row";
  return row;
}();

}  // namespace detail

inline const Meaning& meaning(Verdict v) {
  return kMeanings[detail::kMeaningRow[static_cast<std::size_t>(v)]];
}

inline bool isFailure(Verdict v) { return meaning(v).failure; }

}  // namespace verify
