// The checker's clocks, and the rule that tells an edit from damage by a file's time.
#pragma once

#include <chrono>
#include <cstdint>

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
// the source was changed later: FAT and exFAT keep times to 2 s, some shares to 1 s.
inline constexpr std::int64_t kTimeSlackNs = 2'000'000'000;

// Whether a source whose digest no longer matches was changed after its checksum was written
// (an edit): its modification time is more than kTimeSlackNs later than its checksum file's.
// Otherwise its content changed while its time did not move on: possible damage.
bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs);
