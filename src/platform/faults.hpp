// Deterministic failures for tests: the Nth call of a kind of system call fails with a chosen
// error, so that read errors, short writes and failing closes can be tested without staging
// them for real. Only the test build (SWEEP_FAULTS=1) has it; elsewhere hit() is a constant
// zero and the checks fold away.
#pragma once

namespace faults {

// ring: setting up the queue of reads in flight; failing it must leave plain reads working.
// ringFlags: setting it up with the flags of newer kernels; failing it must leave a plain one.
// move: a round of a hashing worker; when it "fails", the worker hands one of its files over to
// whichever worker takes it next, as it would to an idle one that asked.
// stamp: reading a file's size and modification time, which the checking program compares
// before and after hashing it.
// create: every open of a checksum file or temporary file for writing, whether it creates one
// or opens an existing one. rename: putting a written file in the place of the old one.
// sync: putting written bytes or a folder's entries on stable storage (fsync, fdatasync,
// syncfs, FlushFileBuffers).
enum class Call {
  mkdir,
  list,
  stat,
  open,
  read,
  create,
  write,
  close,
  ring,
  ringFlags,
  move,
  stamp,
  rename,
  sync,
  kCount
};

// Passed as the error for Call::write: the write stops halfway with no error.
inline constexpr int kShortWrite = -1;
// Passed as the error for Call::read: the read brings half of what it asked for, as a read of
// a file that is being truncated or written may.
inline constexpr int kShortRead = -1;

#if SWEEP_FAULTS
// The error to fail this call with, or 0 to let it run.
int hit(Call call);
// From now on, the nth call (1-based) of that kind fails with error.
void arm(Call call, long nth, int error);
// From now on, every nth call of that kind fails with error.
void armEvery(Call call, long nth, int error);
// From now on, the nth call of that kind first runs `change`, then goes on as usual: lets a
// test change a file at a chosen moment, such as between two reads of it.
void armChange(Call call, long nth, void (*change)());
void disarm();
// The kernel the engine must use whatever the number of streams ("libcrypto" for none of
// ours), from the variable SWEEP_TEST_KERNEL; null when it is not set. Lets the end-to-end
// suite run once per kernel.
const char* forcedKernel();
// Whether file-system operations are handed to I/O threads from the start, as on a slow file
// system (the variable SWEEP_TEST_SLOW set): lets the end-to-end suites run that path on a
// local disk.
bool slowFromStart();
// The processors to act as if the process had, from the variable SWEEP_TEST_PROCESSORS (0 when
// it is not set): workers, their budgets and the descriptors they share are laid out as on a
// machine of that size, so that a small machine runs the schedule of a large one.
unsigned processors();
// Kernels to act as if the CPU lacked, from the variable SWEEP_TEST_NO_KERNELS: words separated
// by commas, each leaving out every kernel whose name starts with it ("shani" leaves out all the
// SHA-NI kernels, "openssl" libcrypto's). Null when it is not set.
const char* leftOutKernels();
// Waits the milliseconds in the variable SWEEP_TEST_OPEN_DELAY_MS before each open of a file to
// hash: a slow source, for runs capped by time.
void slowOpen();
// The syncs a run makes are counted: with the variable SWEEP_TEST_SYNCS set, the count goes to
// standard error at the end of a run that ends by returning ("syncs: N"), so that a benchmark
// and a test see how few a batch makes. With SWEEP_TEST_FAIL_SYNC=N, the Nth sync fails with
// an error of the disk, as the test of a failing sync needs of a program run whole.
// With SWEEP_TEST_STARTED=FILE, the program appends a byte to FILE as it starts, so that a test
// under Wine tells a run that Wine ended before it began from the program's own status.
#else
constexpr int hit(Call) { return 0; }
constexpr const char* forcedKernel() { return nullptr; }
constexpr bool slowFromStart() { return false; }
constexpr unsigned processors() { return 0; }
constexpr const char* leftOutKernels() { return nullptr; }
inline void slowOpen() {}
#endif

}  // namespace faults
