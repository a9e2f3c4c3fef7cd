// POSIX side of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "platform/native_posix.hpp"
#include "platform/platform.hpp"

namespace plat {

using namespace native;

const char kSeparator = '/';

void File::reset() noexcept {
  if (h_ == kNone) return;
  ::close(static_cast<int>(std::exchange(h_, kNone)));
  fds::closed();
}

Failure makeFolder(const std::string& path) {
  if (int e = faults::hit(faults::Call::mkdir)) return fail("mkdir", e);
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int e = errno;
    struct stat st {};
    if (e != EEXIST) return fail("mkdir", e);
    if (::stat(path.c_str(), &st) != 0) return fail("mkdir", errno);
    if (!S_ISDIR(st.st_mode)) return fail("mkdir", ENOTDIR);
  }
  return {};
}

Failure makeOutputDir(const char* name, File& dir) {
  if (auto f = makeFolder(name)) return f;
  const int d = openDirectory(name);
  if (d < 0) return fail("open", errno);
  dir = File(d);
  return {};
}

Failure listDirectory(const std::string& folder, const std::function<void(const Entry&)>& each) {
  if (int e = faults::hit(faults::Call::list)) return fail("open", e);
  DIR* d;
  const dirent* de = nullptr;
  {
    // Opening a folder and reading its first names wait round trips on a network share: they
    // tell whether it is slow.
    const io::Timed timed;
    d = nullptr;
    counted(folder, [&] {
      d = ::opendir(folder.c_str());
      return d != nullptr ? ::dirfd(d) : -1;
    });
    if (d != nullptr) {
      errno = 0;
      de = ::readdir(d);
    }
  }
  if (d == nullptr) return fail("open", errno);
  for (; de != nullptr; errno = 0, de = ::readdir(d)) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    Entry entry;
    entry.name = n;
    // d_type spares a stat for what is passed over anyway; files and links still need
    // their size, but their kind is known already.
    switch (de->d_type) {
      case DT_REG:
        entry.kind = Kind::file;
        break;
      case DT_LNK:
        entry.kind = Kind::link;
        break;
      case DT_DIR:
        entry.kind = Kind::directory;
        entry.hasMetadata = true;
        break;
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK:
        entry.kind = Kind::special;
        entry.hasMetadata = true;
        break;
      default:
        break;
    }
    each(entry);
  }
  const int e = errno;
  ::closedir(d);
  fds::closed();
  if (e != 0) return fail("read", e);
  return {};
}

void fillMetadata(const std::string& path, Entry& entry) {
  if (entry.hasMetadata || faults::hit(faults::Call::stat)) return;
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  entry.size = static_cast<std::int64_t>(st.st_size);
  entry.kind = kindOf(st.st_mode);
  entry.hasMetadata = true;
}

Failure stampOf(const File& file, Stamp& stamp) {
  stamp = {};
  if (int e = faults::hit(faults::Call::stamp)) return fail("stat", e);
  struct stat st {};
  if (::fstat(fd(file), &st) != 0) return fail("stat", errno);
  stamp = stampFrom(st);
  return {};
}

Failure lookAt(const std::string& path, bool follow, Stamp& stamp, Kind& kind) {
  stamp = {};
  kind = Kind::unknown;
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return fail("stat", errno);
  stamp = stampFrom(st);
  kind = kindOf(st.st_mode);
  return {};
}

Failure stampOf(const std::string& path, Stamp& stamp) {
  stamp = {};
  if (int e = faults::hit(faults::Call::stamp)) return fail("stat", e);
  Kind kind;
  return lookAt(path, true, stamp, kind);
}

bool isMissing(const Failure& failure) {
  return failure.code == std::error_code(ENOENT, std::system_category());
}

Failure openSource(const std::string& name, File& file, Stamp& stamp, bool wait) {
  stamp = {};
  faults::slowOpen();
  // The test seam's refusals are met as the system's are, a want of descriptors waited out.
  const auto openName = [&](int flags) {
    return counted(
        name,
        [&] {
          if (int e = faults::hit(faults::Call::open)) {
            errno = e;
            return -1;
          }
          return ::open(name.c_str(), flags);
        },
        wait);
  };
  struct stat st {};
  if (auto f = openRegular(openName, file, st)) return f;
  stamp = stampFrom(st);
  // A wider read-ahead pays off when a large file comes from the disk; for a small one it is a
  // system call for nothing (measured: 4% of the time on 20,000 cached 1 KiB files).
  if (stamp.size >= (std::int64_t{1} << 20)) ::posix_fadvise(fd(file), 0, 0, POSIX_FADV_SEQUENTIAL);
  return {};
}

Failure readAt(const File& file, std::uint64_t offset, std::span<std::byte> buffer,
               std::size_t& got) {
  got = 0;
  const ssize_t n = restarting(
      [&] { return ::pread(fd(file), buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
  if (n < 0) return fail("read", errno);
  got = static_cast<std::size_t>(n);
  return {};
}

bool onRotationalDisk() {
  struct stat st {};
  if (::stat(".", &st) != 0) return false;
  const std::string base =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A virtual machine's virtio disk says "rotational" unless its host was told otherwise,
  // whatever stores it; mostly it is a fast store that wants many reads at once. Only a disk
  // on real hardware is believed.
  char target[512];
  const ssize_t n = ::readlink(base.c_str(), target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  if (std::strstr(target, "/virtio") != nullptr) return false;
  // A partition's own folder has no queue/; its disk's is one level up.
  for (const char* rel : {"/queue/rotational", "/../queue/rotational"}) {
    const int f = ::open((base + rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) continue;
    char c = '0';
    const ssize_t got = ::read(f, &c, 1);
    ::close(f);
    return got == 1 && c == '1';
  }
  return false;
}

Failure createChecksum(const File& dir, const std::string& fileName, File& file) {
  if (int e = faults::hit(faults::Call::create)) return fail("open", e);
  const int f = counted(fileName, [&] {
    return ::openat(fd(dir), fileName.c_str(),
                    O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (f < 0) return fail("open", errno);
  file = File(f);
  return {};
}

Failure openExisting(const File& dir, const std::string& name, File& file) {
  if (int e = faults::hit(faults::Call::create)) return fail("open", e);
  // The access createChecksum asks for, so that the same files are refused with the same
  // errors; non-blocking, since a FIFO at that name must not stall the open.
  const int f = counted(name, [&] {
    return ::openat(fd(dir), name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  });
  if (f < 0) return fail("open", errno);
  file = File(f);
  return {};
}

Failure createNewIn(const File& dir, const std::string& name, File& file) {
  if (int e = faults::hit(faults::Call::create)) return fail("open", e);
  const int f = counted(name, [&] {
    return ::openat(fd(dir), name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (f < 0) return fail("open", errno);
  file = File(f);
  return {};
}

Failure replaceIn(const File& dir, const std::string& from, const std::string& to, File& old) {
  const File closedLast = std::move(old);
  if (int e = faults::hit(faults::Call::rename)) return fail("rename", e);
  if (::renameat(fd(dir), from.c_str(), fd(dir), to.c_str()) != 0) return fail("rename", errno);
  return {};
}

namespace {
// Cleared by the first file system that cannot swap: from then on every name is renamed.
std::atomic<bool> gSwaps{true};
}  // namespace

Failure swapOrReplace(const File* dir, const std::string& from, const std::string& to,
                      bool& swapped) {
  swapped = false;
  if (int e = faults::hit(faults::Call::rename)) return fail("rename", e);
  const int at = dir != nullptr ? fd(*dir) : AT_FDCWD;
  // A swap would put a folder found at `to` under the temporary name, where a rename refuses it.
  struct stat st {};
  if (gSwaps.load(std::memory_order_relaxed) &&
      ::fstatat(at, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_EXCHANGE) == 0) {
      swapped = true;
      return {};
    }
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
      gSwaps.store(false, std::memory_order_relaxed);
    else if (errno != ENOENT)
      return fail("rename", errno);
  }
  if (::renameat(at, from.c_str(), at, to.c_str()) != 0) return fail("rename", errno);
  return {};
}

Failure touchFile(const File& file) {
  if (::futimens(fd(file), nullptr) != 0) return fail("write", errno);
  return {};
}

void removeIn(const File& dir, const std::string& name) { ::unlinkat(fd(dir), name.c_str(), 0); }

bool isTaken(const Failure& failure) {
  return failure.code == std::error_code(EEXIST, std::system_category());
}

bool isRefused(const Failure& failure) {
  const int e = failure.code.value();
  return failure.code.category() == std::system_category() &&
         (e == EACCES || e == EPERM || e == EROFS);
}

Failure writeOnce(const File& file, std::span<const char> bytes, std::size_t& written) {
  written = 0;
  if (int e = faults::hit(faults::Call::write)) {
    if (e != faults::kShortWrite) return fail("write", e);
    bytes = bytes.first(bytes.size() / 2);
  }
  const ssize_t n = restarting([&] { return ::write(fd(file), bytes.data(), bytes.size()); });
  if (n < 0) return fail("write", errno);
  written = static_cast<std::size_t>(n);
  return {};
}

Failure closeFile(File& file) {
  const int f = static_cast<int>(file.release());
  if (int e = faults::hit(faults::Call::close)) {
    ::close(f);
    fds::closed();
    return fail("close", e);
  }
  // On Linux the descriptor is gone even when close reports EINTR; never retry.
  const int rc = ::close(f);
  const int e = errno;
  fds::closed();
  if (rc != 0) return fail("close", e);
  return {};
}

Failure createNew(const std::string& path, File& file) {
  if (int e = faults::hit(faults::Call::create)) return fail("open", e);
  const int f = counted(path, [&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0666);
  });
  if (f < 0) return fail("open", errno);
  file = File(f);
  return {};
}

Failure folderIdentity(const std::string& path, std::string& identity) {
  identity.clear();
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0)
    return fail("stat", errno);
  if ((st.stx_mask & STATX_BTIME) == 0 || (st.stx_mask & STATX_INO) == 0) return {};
  char text[96];
  std::snprintf(text, sizeof text, "%x:%x:%llx:%llx.%x", st.stx_dev_major, st.stx_dev_minor,
                static_cast<unsigned long long>(st.stx_ino),
                static_cast<unsigned long long>(st.stx_btime.tv_sec), st.stx_btime.tv_nsec);
  identity = text;
  return {};
}

Failure setModifiedTime(const File& file, std::int64_t mtime) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(mtime % 1'000'000'000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1'000'000'000;
    --times[1].tv_sec;
  }
  if (::futimens(fd(file), times) != 0) return fail("write", errno);
  return {};
}

Failure flushFile(const File&) { return {}; }  // syncFolders does it once per file system

Failure replaceFile(const std::string& from, const std::string& to) {
  if (int e = faults::hit(faults::Call::rename)) return fail("rename", e);
  if (::rename(from.c_str(), to.c_str()) != 0) return fail("rename", errno);
  return {};
}

Failure setModifiedTimeAt(const std::string& path, std::int64_t mtime) {
  File file;
  // O_WRONLY without O_TRUNC: refused where the file may not be written, as a write would be;
  // O_NOFOLLOW: a link planted there is never followed.
  const int d = counted(
      path, [&] { return ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); });
  if (d < 0) return fail("write", errno);
  file = File(d);
  return setModifiedTime(file, mtime);
}

Failure removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail("remove", errno);
  return {};
}

Failure syncFolders(const std::vector<std::string>& folders) {
  std::vector<dev_t> synced;
  for (const auto& folder : folders) {
    const int d = openDirectory(folder.c_str());
    if (d < 0) return fail("sync", errno);
    const File dir(d);
    struct stat st {};
    if (::fstat(d, &st) != 0) return fail("sync", errno);
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
    if (::syncfs(d) != 0) return fail("sync", errno);
    synced.push_back(st.st_dev);
  }
  return {};
}

Failure syncData(const File& file) {
  if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
  if (::fdatasync(fd(file)) != 0) return fail("sync", errno);
  return {};
}

Failure syncFileSystemOf(const File& dir) {
  if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
  if (::syncfs(fd(dir)) != 0) return fail("sync", errno);
  return {};
}

Failure syncEntriesOf(const File& dir) {
  if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
  if (::fsync(fd(dir)) != 0) return fail("sync", errno);
  return {};
}

Failure enterFolder(const std::string& name) {
  if (::chdir(name.c_str()) != 0) return fail("open", errno);
  return {};
}

Failure readSmallFile(const std::string& name, std::span<char> buffer, std::size_t& got,
                      bool& regular, Stamp& stamp) {
  got = 0;
  regular = false;
  stamp = {};
  // Looked at before opening, so that a device is never even opened; checked again on the
  // open file, in case the name was swapped in between.
  struct stat st {};
  if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("open", errno);
  if (!S_ISREG(st.st_mode)) return {};
  const int f = counted(name, [&] {
    return ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (f < 0) return errno == ELOOP ? Failure{} : fail("open", errno);  // a link swapped in
  const File file(f);
  if (::fstat(f, &st) != 0) return fail("read", errno);
  if (!S_ISREG(st.st_mode)) return {};
  regular = true;
  stamp = stampFrom(st);
  while (got < buffer.size()) {
    const ssize_t n =
        restarting([&] { return ::read(f, buffer.data() + got, buffer.size() - got); });
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Failure readStart(const std::string& name, std::span<char> buffer, std::size_t& got) {
  got = 0;
  const int f = counted(name, [&] {
    return ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (f < 0) return fail("open", errno);
  const File file(f);
  const ssize_t n = restarting([&] { return ::read(f, buffer.data(), buffer.size()); });
  if (n < 0) return fail("read", errno);
  got = static_cast<std::size_t>(n);
  return {};
}

}  // namespace plat
