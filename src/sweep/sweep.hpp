// The checksum sweep: the directory sweep run by main, and the per-file task that stores
// each digest the engine computes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "format/format.hpp"
#include "platform/platform.hpp"

// Counts started tasks that have not ended yet.
class CompletionCounter {
 public:
  void add(std::int64_t n);
  void done();  // takes one off
  void wait();  // until zero
  // When `high` or more are left, waits until at most `low` are; one thread at a time.
  void throttle(std::int64_t high, std::int64_t low);

 private:
  std::mutex mutex_;
  std::condition_variable lower_;
  std::int64_t count_ = 0;
  std::int64_t wake_ = -1;  // the count a waiting thread waits for
};

// Where the tasks write: the output folder, and what names this run's temporary files there.
struct OutputDir {
  plat::File dir;
  std::string tag = temporaryTag();
  std::atomic<std::uint64_t> count{0};  // temporary files named so far
};

// What a task keeps from one file to the next, on each thread: names it builds, and whether
// the last file had a checksum file already.
struct TaskScratch {
  std::string checksum;
  std::string temporary;
  bool hadOld = false;
};

// The end of one file's task, once the engine has read and hashed it: writes its checksum
// file, then takes one off `pending`. A new checksum file is created and written in place; an
// existing one that holds other digits is replaced whole by a temporary file renamed over it,
// so that it keeps its old digits whatever fails. Any failure ends the process with a report.
void iterThisFile(std::string_view name, const Digest& digest, CompletionCounter& pending,
                  OutputDir& out, TaskScratch& scratch);

// The whole run in the current directory; returns 0 after a complete run.
int sweepCurrentDirectory();
