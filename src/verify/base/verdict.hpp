// What the checker decides of each name: one verdict a line of the report.
#pragma once

#include <cstdint>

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
  // Only where damaged files are mended:
  repaired,  // damaged or gone, and a good copy put in its place
};

inline bool isFailure(Verdict v) {
  switch (v) {
    case Verdict::ok:
    case Verdict::fresh:
    case Verdict::moved:
    case Verdict::added:
    case Verdict::updated:
    case Verdict::replaced:
    case Verdict::removed:
    case Verdict::repaired:
      return false;
    default:
      return true;
  }
}

}  // namespace verify
