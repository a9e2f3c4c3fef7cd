// One line of the report on its way through a check, and the move it may be.
#pragma once

#include <cstdint>
#include <string>

#include "digest/digest.hpp"
#include "platform/platform.hpp"
#include "verify/base/verdict.hpp"

namespace verify {

// A gone file that a new one may be: found again by the digest its checksum file keeps.
struct Move {
  std::string gone;  // the path its checksum file stands for now
  // The path it had when its checksum was made: `gone`, or, where its checksum file is in a
  // folder moved whole since, `gone` under that folder's old name.
  std::string was;
  Digest digest;  // the checksum it keeps
};

// One line of the report on its way: made by the main thread in the report's order,
// completed by a worker for a source that the engine hashes, written once every line before
// it is. While the engine has the source, only the worker that has it looks at the line.
struct Record {
  std::string path;  // relative to the folder checked, '/' between folders; a report's place
  Verdict verdict = Verdict::pending;
  std::uint8_t pass = 0;         // of the engine over the source
  bool checksumRegular = false;  // as listed
  bool link = false;             // listed as a link, or of a kind the listing did not tell
  bool checksumRead = false;
  bool checksumTimed = false;           // checksumTime is known
  bool adding = false;                  // a file without a checksum, handed to the engine
  bool writeFailed = false;             // its checksum file could not be written or removed
  bool redated = false;                 // same digest, rewritten for the file's later time
  Verdict checksum = Verdict::pending;  // what its checksum file decides, if anything
  Digest want{};
  std::int64_t checksumTime = 0;
  std::uint64_t size = 0;  // as listed, or as last seen: for the engine's schedule and progress
  plat::Failure failure;   // opening or reading the source
  std::uint32_t pick = UINT32_MAX;    // a scrub's: its place among the files with checksums
  const Move* move = nullptr;         // the gone file it may be, by its digest
  const Digest* imported = nullptr;   // --import: the manifest's digest of it
  const std::string* from = nullptr;  // a folder moved whole: where it was
  std::string report;                 // the line for standard error, where one is already made
  std::string repairedFrom;           // repaired: the copy; not repaired: where none was found
  bool hashed = false;                // `got` is its digest
  bool timed = false;                 // `mtime` is its time, as it was once hashed
  Digest got{};
  std::int64_t mtime = 0;
  std::int64_t handed = 0;  // a scrub: the real-time clock when it went to the engine
};

}  // namespace verify
