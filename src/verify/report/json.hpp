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
  std::size_t tooLarge = 0;  // files without a checksum file that got no line for their size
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

// Copies `text` to `out` as UTF-8 text: each byte that is not part of UTF-8 as U+FFFD, each
// ASCII byte through `ascii(out, byte)`, which escapes what it must. Returns whether every
// byte was UTF-8 already.
template <typename Ascii>
bool appendUtf8(std::string& out, std::string_view text, Ascii ascii) {
  bool valid = true;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii(out, static_cast<char>(c));
      ++i;
      continue;
    }
    const std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    if (i + len <= text.size() && validUtf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      valid = false;
      ++i;
    }
  }
  return valid;
}

}  // namespace verify
