// The checksum sweep: the directory sweep run by main, and the per-file task that stores
// each digest the engine computes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "platform/platform.hpp"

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

// Entry selection: own metadata known, size below the limit, a regular file or a link.
bool isSelected(const plat::Entry& entry);

// The entries of the current directory in ascending byte order of their UTF-8 names: the order
// in which the sweep hands them to the engine. Metadata is filled in later, entry by entry.
plat::Failure listInOrder(std::vector<plat::Entry>& entries);

// ./checksums256/NAME.checksum with the platform's separator, as reports show it.
std::string checksumPath(std::string_view name);

// The end of one file's task, once the engine has read and hashed it: creates, writes and
// closes its checksum file, then takes one off `pending`. Any failure ends the process with
// a report. `fileName` is scratch space the caller keeps from one file to the next.
void iterThisFile(std::string_view name, const Digest& digest, CompletionCounter& pending,
                  const plat::File& outDir, std::string& fileName);

// The whole run in the current directory; returns 0 after a complete run.
int sweepCurrentDirectory();
