// What a run's lines came to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verify {

// What a run's lines came to, kept across the parts of a run (--add, then --scrub): for the
// warnings, the summaries, the exit status, the JSON totals and the metrics.
struct Counts {
  std::size_t ok = 0, fresh = 0, improper = 0, unreadable = 0, mismatched = 0, damaged = 0,
              modified = 0, missing = 0, unsettled = 0, added = 0, updated = 0, removed = 0,
              replaced = 0, redated = 0, moved = 0;
  // Of the unreadable: the files that are gone (those that changed while read are
  // `unsettled`).
  std::size_t gone = 0;
  // --import: files whose checksum came from the manifest; of the mismatched, those that
  // differ from it; checksum files that keep another digest than it.
  std::size_t imported = 0, differs = 0, disagreed = 0;
  // Files without a checksum file that get no line for their size alone (Mode::maxSize).
  std::size_t large = 0;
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
  // With the exit status, read from the table of what each verdict means (verdict.cpp).
  std::vector<std::pair<std::string_view, std::size_t>> outcomes() const;

  // 2 where something could not be listed or written, 1 where a line failed, else 0.
  int status() const;
};
inline constexpr std::size_t kDamagedListed = 20;

}  // namespace verify
