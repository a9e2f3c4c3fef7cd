// The thin layer between the sweep and the operating system. One implementation per OS family
// (platform_posix.cpp, platform_win.cpp); CMake picks the file, so this header carries no
// system headers and no #ifdef.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace plat {

// Path separator of the platform, used in the checksum paths that reports show. Relative paths
// handed to this layer separate their folders with '/' on every system.
extern const char kSeparator;

// A failed step: what was being done ("mkdir", "open", "read", "write", "close") and the
// system's error. The caller knows which path it concerns and attaches it in the report.
struct Failure {
  const char* op = nullptr;
  std::error_code code;
  explicit operator bool() const noexcept { return op != nullptr; }
};

// A descriptor on POSIX, a HANDLE on Windows; both use -1 for "none".
using Native = std::intptr_t;
inline constexpr Native kNone = -1;

// Owns one open file or directory. Destruction closes without looking at the result; a
// checksum file goes through closeFile() instead, where the result counts.
class File {
 public:
  File() = default;
  explicit File(Native h) noexcept : h_(h) {}
  File(File&& o) noexcept : h_(std::exchange(o.h_, kNone)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, kNone);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { reset(); }

  Native get() const noexcept { return h_; }
  Native release() noexcept { return std::exchange(h_, kNone); }
  void reset() noexcept;

 private:
  Native h_ = kNone;
};

enum class Kind : std::uint8_t { unknown, file, link, directory, special };

struct Entry {
  std::string_view name;  // UTF-8, no directory part
  std::int64_t size = 0;
  Kind kind = Kind::unknown;  // unknown: the metadata could not be obtained (yet)
  bool hasMetadata = false;   // size and kind known; a listing may know the kind alone
};

// Creates the output directory (0755) unless it already exists as a directory or a link to
// one, and opens it for creating checksum files in it.
Failure makeOutputDir(const char* name, File& dir);

// Hands every entry of a folder named relative to the current one ("." for itself), "." and
// ".." left out, to `each`, in no particular order; the name is valid during the call only.
// Where the listing already carries each entry's own metadata it is filled in.
Failure listDirectory(const std::string& folder, const std::function<void(const Entry&)>& each);

// Fills in the own metadata (links not followed) of the entry at `path`, relative to the
// current folder, where the listing did not; leaves hasMetadata false where it cannot be
// obtained.
void fillMetadata(const std::string& path, Entry& entry);

// What tells that a file changed: its size and last modification time, links followed.
struct Stamp {
  std::int64_t size = -1;  // -1: not known
  std::int64_t mtime = 0;  // nanoseconds since the system's epoch
  bool operator==(const Stamp&) const = default;
};

// The stamp of the file at `path`, relative to the current folder.
Failure stampOf(const std::string& path, Stamp& stamp);
// The stamp of an open file: what its name led to when it was opened, wherever that name
// points now.
Failure stampOf(const File& file, Stamp& stamp);

// Whether the failure says that the path does not exist (as opposed to existing and being
// refused, or not being a folder).
bool isMissing(const Failure& failure);

// Opens a source file for reading and tells its stamp (size and time) at that moment. Anything
// that is not a regular file once links are followed (directory, FIFO, device) is refused
// here, so that nothing can block or never end. Refused for want of descriptors, it waits for
// one of ours to be closed (platform/descriptors.hpp); without `wait` it fails at once, for a
// caller that holds files only it would close.
Failure openSource(const std::string& name, File& file, Stamp& stamp, bool wait = true);

// Reads up to buffer.size() bytes from the offset on; got == 0 at the end of the file.
Failure readAt(const File& file, std::uint64_t offset, std::span<std::byte> buffer,
               std::size_t& got);

// Reads kept in flight, so that a disk with many queues is never idle while files are hashed:
// io_uring on Linux where the system allows it. Where it does not (an old kernel, a seccomp
// filter, another system), each read is made at once when it is queued and comes back from
// the next reap(), so callers see one behaviour either way.
class ReadQueue {
 public:
  struct Done {
    std::uint64_t tag;
    std::size_t got;  // 0 at the end of the file
    Failure failure;
  };

  explicit ReadQueue(unsigned depth);
  ~ReadQueue();
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  // True when reads really run in the background: on the ring, or on the I/O pool once the
  // file system is slow (platform/iopool.hpp).
  bool inFlight() const noexcept;

  // At most `depth` reads may be queued and not yet reaped. `background` asks for the copy
  // to be made off this thread even when the data is already cached (a processor is free).
  void queue(const File& file, std::uint64_t offset, std::span<std::byte> into, std::uint64_t tag,
             bool background = false);
  // Sends what was queued, then appends the finished reads to `out`; with `wait`, first
  // waits until at least one has finished.
  void reap(std::vector<Done>& out, bool wait);

  struct Ring;
  struct Away;

 private:
  Ring* ring_ = nullptr;
  std::unique_ptr<Away> away_;  // reads on the I/O pool, once there are any
  std::vector<Done> ready_;     // reads made at once, or failed before they were sent
};

// One read made at once, as the queue makes it where nothing runs in the background (the test
// seam's failures included).
Failure readPiece(const File& file, std::uint64_t offset, std::span<std::byte> into,
                  std::size_t& got);

// Whether the current folder lives on a spinning disk, where reads from many files at once
// turn into seeks. False where it cannot be told.
bool onRotationalDisk();

// Creates or truncates fileName inside dir, read and write access, 0666 before the umask. A
// link at that name is never followed.
Failure createChecksum(const File& dir, const std::string& fileName, File& file);

// The sweep replaces an existing checksum file whole: its new digits go to a temporary file in
// the same folder, renamed over it once written. These work on names inside dir, the handle
// makeOutputDir gives.

// Opens an existing file for reading and writing, neither creating nor truncating it, with the
// refusals that createChecksum meets there: a link is never followed, a folder or a read-only
// file is refused. A missing name fails as isMissing tells.
Failure openExisting(const File& dir, const std::string& name, File& file);

// Creates a file that must not exist yet, for writing, 0666 before the umask; whatever is at
// that name (a link included) makes it fail as isTaken tells.
Failure createNewIn(const File& dir, const std::string& name, File& file);

// Renames `from` over `to` in one step: whoever opens `to` finds either file, whole. `old`, the
// file at `to` held open, is closed on the way: before the rename where nothing can be renamed
// over an open file (Windows), else after it, so that the old file's blocks are let go of
// outside the rename (ext4 holds the folder's lock throughout a rename, and with `discard`
// frees blocks at the speed of the disk).
Failure replaceIn(const File& dir, const std::string& from, const std::string& to, File& old);

// Puts the file at `from` in place of `to` in one step, inside `dir` or, where it is null,
// relative to the current folder: whoever opens `to` finds either file, whole. Where the file
// system can, the two are swapped (`swapped`), so that `from` then holds the old file: its
// blocks are let go of when `from` is removed, by whichever thread is free, rather than inside
// a rename that holds the folder's lock. Elsewhere (Windows, some network and FUSE file
// systems, a `to` not there yet) it is renamed over `to`.
Failure swapOrReplace(const File* dir, const std::string& from, const std::string& to,
                      bool& swapped);

// Dates an open file now, as a write to it would; allowed wherever writing it is.
Failure touchFile(const File& file);

// Removes a file, for cleaning up after a failure: what the system says is not looked at.
void removeIn(const File& dir, const std::string& name);

// Whether the failure says that the name is taken.
bool isTaken(const Failure& failure);

// Whether the failure is a refusal to create anything there (no permission, a read-only file
// system), as opposed to a lack of room or a broken disk.
bool isRefused(const Failure& failure);

// One write request; written tells how far it got.
Failure writeOnce(const File& file, std::span<const char> bytes, std::size_t& written);

// Closes and reports what the system says, since some file systems fail a write only there.
Failure closeFile(File& file);

// The system's own description of an error, as UTF-8 text on one line.
std::string errorText(std::error_code code);

// Writes the text whole to standard error, then ends the process at once with the status,
// without running destructors or waiting for other threads.
[[noreturn]] void writeErrorAndExit(std::string_view text, int status);

// How many workers to run: the processors the process may use.
unsigned processorCount();

// For programs that take arguments and write to standard output (sha256sweep-verify).

// The command line's arguments after the program's name, as UTF-8 (Windows: from the wide
// command line, so that any name can be given).
std::vector<std::string> arguments(int argc, char** argv);

// A write to a closed pipe fails with an error instead of ending the process (POSIX: SIGPIPE
// ignored), so that the program can report it.
void ignoreBrokenPipe();

// Makes the named folder stand for the current one: names given to this layer and to the
// engine from now on are relative to it.
Failure enterFolder(const std::string& name);

// Reads up to buffer.size() bytes from the start of a small file named relative to the current
// folder. Only a regular file is opened, without following a link at its name and without
// blocking; for anything else (link, folder, FIFO, socket, device) `regular` is false and
// nothing is read. `stamp` is the file's own, taken from the open file.
Failure readSmallFile(const std::string& name, std::span<char> buffer, std::size_t& got,
                      bool& regular, Stamp& stamp);

// One read from the start of a file named relative to the current folder, opened like
// readSmallFile's but with no look at what it is: for a file that its folder's listing says is
// regular, and whose content tells by itself whether it is whole. What it brings may be
// short of the whole file.
Failure readStart(const std::string& name, std::span<char> buffer, std::size_t& got);

// For keeping checksum files current (sha256sweep-verify --update and --add), where a checksum
// file is written beside its old version and then put in its place.

// Creates the folder (0755) unless it already exists as a folder or a link to one.
Failure makeFolder(const std::string& path);

// The own metadata of the entry at `path`, or with `follow` that of what a link there leads to.
Failure lookAt(const std::string& path, bool follow, Stamp& stamp, Kind& kind);

// Creates a file that must not exist yet, for writing, 0666 before the umask; whatever is at
// that name (a link included) makes it fail.
Failure createNew(const std::string& path, File& file);

// What tells this folder from any other for as long as it exists, wherever it is renamed or
// moved to on its volume, and is never given to another folder after it: the volume, the
// file's number on it and its time of birth, as text. Empty where the system gives no time of
// birth (numbers alone are given again to folders made later).
Failure folderIdentity(const std::string& path, std::string& identity);

// Sets the modification time of an open file, in nanoseconds since the system's epoch.
Failure setModifiedTime(const File& file, std::int64_t mtime);

// The same for the file at `path`, never through a link: a link there is refused.
Failure setModifiedTimeAt(const std::string& path, std::int64_t mtime);

// Where the system has no cheaper way to make a whole run's writes durable at its end
// (Windows), puts what was written to this file on stable storage now; elsewhere nothing.
Failure flushFile(const File& file);

// Renames `from` over `to` in one step: whoever opens `to` finds either file, whole.
Failure replaceFile(const std::string& from, const std::string& to);

Failure removeFile(const std::string& path);

// Puts what was written in these folders on stable storage: on Linux one syncfs per file
// system among them; nothing where flushFile did it file by file.
Failure syncFolders(const std::vector<std::string>& folders);

// The same for one file's bytes (fdatasync), for the file system that holds the folder held
// open `dir` (syncfs), and for the entries of that folder (fsync of it); nothing where
// flushFile did it file by file and renames write through (Windows).
Failure syncData(const File& file);
Failure syncFileSystemOf(const File& dir);
Failure syncEntriesOf(const File& dir);

// Writes the bytes whole to standard output; a Windows console gets them as UTF-8 text.
Failure writeOutput(std::string_view bytes);

// Writes the bytes whole to standard error as far as it goes; there is nowhere to report a
// failure of it.
void writeError(std::string_view bytes);

enum class Stream : std::uint8_t { output, error };

// Whether the stream goes to a terminal (a console on Windows), where a line may be rewritten.
bool isTerminal(Stream stream);

}  // namespace plat
