// How many files the process may hold open at once, and how that number is shared out among
// what holds them: the engine's workers and their lanes, the I/O threads and the files they
// open ahead, and the rest of the process. A file admitted to the engine is not a file open:
// each holder keeps to its share, so a run of any size under any limit opens only what fits.
// An open refused for want of descriptors all the same (the system's table full, or one of
// ours not foreseen) waits here for one of ours to be closed, rather than failing the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/platform.hpp"

namespace plat::fds {

// The descriptors the process may hold and how many are open: what the budget is made of.
struct Budget {
  std::size_t limit = 0;  // the soft limit on open descriptors
  std::size_t taken = 0;  // open when it was measured: standard streams, inherited ones

  // For the main thread's own files: the sweep's output folder, a folder being listed, a
  // repair's folders, copy and temporary file, a library loaded on first use.
  static constexpr std::size_t kReserve = 8;
  // What an I/O thread holds at once beside a file it opened ahead: a checksum file being
  // read, or one being written with the one it replaces.
  static constexpr std::size_t kPerThread = 2;
  // The most threads the I/O pool runs: enough to keep a network server's queue full, few
  // enough that their stacks stay a small part of the run's memory.
  static constexpr unsigned kMostIoThreads = 64;

  // What the run's threads may hold at once: the limit less what is taken and the reserve.
  std::size_t usable() const;
  // The I/O threads and the files opened ahead on them, a quarter of what is usable (at least
  // one each, at most kMostIoThreads each): they wait on a slow file system, where many
  // files at once pay, but the workers hash.
  unsigned ioThreads() const;
  unsigned ahead() const;
  // What is left for the engine's workers: their lanes, rings and the files their sink writes.
  std::size_t forWorkers() const;
};

// The process's budget, measured once: by raiseLimit(), else on first use.
const Budget& budget();

// The soft limit and the descriptors open now; with `raise`, the soft limit first raised to
// the hard one, capped by what the system accepts. Windows has no limit on a process's
// handles: a large one. In the system's platform file.
Budget measure(bool raise);

// Raises the soft limit on open descriptors to the hard one, as far as the system accepts
// (keeping the soft one where it accepts nothing more), then measures the budget. Both
// programs call it first, before they open anything.
void raiseLimit();

// Whether the failure is a refusal for want of descriptors (the process's or the system's).
bool exhausted(const Failure& failure);

// Kept by the platform's files: every descriptor of ours opened and closed, so that an open
// refused for want of one can wait until one is closed.
void opened() noexcept;
void closed() noexcept;
// How many of ours were closed so far: taken before an open, for awaitClose().
std::uint64_t closes() noexcept;

// After an open refused for want of descriptors: waits until one of ours has been closed since
// `seen`, then true (try again). False at once where none of ours is open, and once none has
// been closed for a while as it waits (every one is held by a thread that waits too, or by
// the caller itself): then the refusal stands. So every wait ends.
bool awaitClose(std::uint64_t seen);

// What a refusal that stands leads to beyond the caller's own failure. The sweep reports the
// failure as any other; the checker cannot: a file it could not open is no damage of the file,
// so it ends the run (status 2) through this handler, which must not return.
using Exhausted = void (*)(std::string_view path, std::error_code cause);
void onExhausted(Exhausted handler);
// Called by the platform's files where a refusal stands.
void gaveUp(std::string_view path, std::error_code cause);

}  // namespace plat::fds
