// The checksum sweep: the directory sweep run by main, and the per-file task it dispatches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "digest.hpp"
#include "platform.hpp"
#include "reader.hpp"

inline constexpr const char* kOutputDir = "checksums256";
inline constexpr const char* kSuffix = ".checksum";
inline constexpr std::int64_t kSizeLimit = 268'435'456;  // 256 MiB; only sizes below it pass

// Counts started tasks that have not ended yet.
class CompletionCounter {
 public:
  void add(std::int64_t n);
  void done();  // takes one off
  void wait();  // until zero

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  std::int64_t count_ = 0;
};

// What a worker keeps from one file to the next, so that the hot path allocates nothing.
struct Scratch {
  explicit Scratch(std::size_t chunk = kReadChunk, std::size_t readAheadChunk = kReadAheadChunk)
      : reader(chunk, readAheadChunk) {}
  ChunkReader reader;
  Sha256 sha;
  std::string fileName;
  // Set by the pool for each file: a processor is free for reading ahead.
  bool processorFree = false;
  std::int64_t readAheadFrom = kReadAheadFrom;
};

// Entry selection: own metadata known, size below the limit, a regular file or a link.
bool isSelected(const plat::Entry& entry);

// ./checksums256/NAME.checksum with the platform's separator, as reports show it.
std::string checksumPath(std::string_view name);

// Hashes one file into its checksum file; takes one off `pending` on the way out. Any
// failure ends the process with a report.
void iterThisFile(const std::string& name, CompletionCounter& pending, const plat::File& outDir,
                  Scratch& scratch);

// The whole run in the current directory; returns 0 after a complete run.
int sweepCurrentDirectory();
