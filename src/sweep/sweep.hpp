// The checksum sweep: the directory sweep run by main, and the per-file task that stores
// each digest the engine computes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "engine/completion.hpp"
#include "format/durable.hpp"
#include "format/format.hpp"
#include "platform/platform.hpp"

// Where the tasks write: the output folder, what names this run's temporary files there, and
// the rewritten checksum files waiting to be put in place, a batch a sync (durable.hpp). A
// failed rename or sync ends the process with a report.
struct OutputDir {
  plat::File dir;
  std::string tag = temporaryTag();
  std::atomic<std::uint64_t> count{0};  // temporary files named so far
  DurableBatch rewritten{&OutputDir::told, &dir};

 private:
  static void told(const DurableBatch::Item* item, const plat::Failure& failure);
};

// What a task keeps from one file to the next, on each thread: names it builds, and whether
// the last file had a checksum file already.
struct TaskScratch {
  std::string checksum;
  bool hadOld = false;
};

// The end of one file's task, once the engine has read and hashed it: writes its checksum
// file, then takes one off `pending`. A new checksum file is created and written in place; an
// existing one that holds other digits is replaced whole by a temporary file renamed over it,
// so that it keeps its old digits whatever fails. Any failure ends the process with a report.
void iterThisFile(std::string_view name, const Digest& digest, engine::CompletionCounter& pending,
                  OutputDir& out, TaskScratch& scratch);

// The whole run in the current directory; returns 0 after a complete run.
int sweepCurrentDirectory();
