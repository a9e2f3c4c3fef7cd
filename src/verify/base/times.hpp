// The checker's clocks, and the rule that tells an edit from damage by a file's time, a link's
// own time counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/platform.hpp"

namespace verify {

using Clock = std::chrono::steady_clock;

// The real-time clock, in nanoseconds since 1970: the clock file times are kept in.
inline std::int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace verify

// Time a checksum file's modification time may lag behind its source's without telling that
// the source was changed later, where either time is a whole second: FAT keeps times to 2 s,
// some shares to 1 s, and a time from there may be rounded either way.
inline constexpr std::int64_t kTimeSlackNs = 2'000'000'000;

// Whether a source whose digest no longer matches was changed after its checksum was written
// (an edit): its modification time is later than its checksum file's, where both times carry
// a fraction of a second (ext4, XFS, btrfs, tmpfs, NTFS, exFAT), or more than kTimeSlackNs
// later where either is a whole second. A whole second beside a fraction gets the slack too: one
// of the two came from, or passed through, a place that keeps whole seconds. Otherwise its
// content changed while its time did not move on: possible damage.
bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs);

// A link's own time counts as its file's: the later of the two, so that a link pointed at
// another file, or touched itself, reads as an edit of the file its name stands for.

// The time of the file at `path` whose target's time is `targetTimeNs`: one look at the link
// itself, and `targetTimeNs` where that is no link or cannot be looked at.
std::int64_t timeThroughLink(const std::string& path, std::int64_t targetTimeNs);

// The stamp of the file at `path`, links followed and a link's own time counted, and whether
// it is a regular file: one look at a file, two at a link.
bool regularStamp(const std::string& path, plat::Stamp& stamp);
