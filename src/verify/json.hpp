// The report for machines: one JSON object a line (JSON Lines), each name's outcome and then
// the run's totals. Field names are part of the program's interface; see the manual.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace verify {

// What one line of the report says, in the words of its JSON object.
struct JsonLine {
  std::string_view type = "file";  // "file", or "folder" for a recorded folder's line
  std::string_view path;           // relative to the folder checked; a folder's ends with '/'
  std::string_view outcome;        // OK, FAILED, NEW, ADDED, UPDATED, REPLACED, REMOVED, MOVED
  std::string_view reason;         // for a failure: damage, modified, missing, ...; else empty
  std::string_view from;           // MOVED: where it was
  std::string_view expected;       // 64 hex digits, where the checksum file was read
  std::string_view computed;       // 64 hex digits, where the file was hashed
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> mtime;  // the file's, nanoseconds since 1970 (UTC)
  std::string_view error;             // the system's words for what failed
  bool redated = false;               // the checksum file was dated anew
};

// Appends the line's object and a line end.
void appendJson(std::string& out, const JsonLine& line);

// The run's totals: how many lines of each outcome and failures of each reason (with the OK
// lines that --quiet leaves out), the bytes hashed, and how it ended.
struct JsonTotals {
  std::vector<std::pair<std::string_view, std::size_t>> outcomes, reasons;
  std::size_t files = 0;  // hashed or looked for
  std::uint64_t bytes = 0;
  double seconds = 0;
  int status = 0;
  // --scrub: files and bytes checked of those with checksums, the oldest confirmation left.
  struct Scrub {
    std::size_t files = 0, ofFiles = 0;
    std::uint64_t bytes = 0, ofBytes = 0;
    std::optional<std::int64_t> oldest;  // ns since 1970
  };
  std::optional<Scrub> scrub;
};

void appendJson(std::string& out, const JsonTotals& totals);

// "2026-11-17T03:04:05.123456789Z".
std::string utcTime(std::int64_t ns, bool withFraction = true);

// Whether the bytes are UTF-8 as JSON strings must be.
bool validUtf8(std::string_view text);

}  // namespace verify
