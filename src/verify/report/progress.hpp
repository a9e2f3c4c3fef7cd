// The progress line's words: files and bytes checked of the total, speed and failures so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace verify {

// How far a check has come, and of how much.
struct Progress {
  std::size_t files = 0, ofFiles = 0, failures = 0;
  std::uint64_t bytes = 0, ofBytes = 0;
  double seconds = 0;  // spent hashing so far
};

// "checked 12 of 40 files, 1.5 MiB of 3.0 MiB, 1.2 MiB/s, 0 failed".
std::string progressText(const Progress& p);

}  // namespace verify
