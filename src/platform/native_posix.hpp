// What the POSIX files of the platform layer share: failures from errno values, the one error
// the system has no code for, counted opens, and what a stat says. For those files only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptors.hpp"
#include "platform/platform.hpp"

namespace plat::native {

// A read or write that a signal interrupted before it moved any data is simply made again.
template <typename Call>
ssize_t restarting(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

inline std::error_code sysError(int e) { return {e, std::system_category()}; }
inline Failure fail(const char* op, int e) { return {op, sysError(e)}; }

inline int fd(const File& f) { return static_cast<int>(f.get()); }

// Makes an open (`open` gives a descriptor, or -1 with errno set) counted as one of ours. One
// refused for want of descriptors is made again once one of ours has been closed, unless
// `wait` is false: a caller that holds files only it would close must not wait for them. A
// refusal that stands goes to fds::gaveUp with the path, then back to the caller with errno.
template <typename Open>
int counted(std::string_view path, Open open, bool wait = true) {
  for (;;) {
    const std::uint64_t seen = fds::closes();
    const int f = open();
    if (f >= 0) {
      fds::opened();
      return f;
    }
    const int e = errno;
    if (e != EMFILE && e != ENFILE) return -1;
    if (wait && fds::awaitClose(seen)) continue;
    if (wait) fds::gaveUp(path, sysError(e));
    errno = e;
    return -1;
  }
}

// For entries that the system opens without complaint but that are not files to hash: a FIFO
// or a device reached through a link.
class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sha256sweep"; }
  std::string message(int) const override { return "not a regular file"; }
};
inline const NotRegularCategory kNotRegular;

// A file's size and its modification time in nanoseconds since 1970.
inline Stamp stampFrom(const struct stat& st) {
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What the entry is; a link is one only where it was looked at without following it.
inline Kind kindOf(mode_t mode) {
  return S_ISREG(mode)   ? Kind::file
         : S_ISLNK(mode) ? Kind::link
         : S_ISDIR(mode) ? Kind::directory
                         : Kind::special;
}

// Opens a folder by its path, counted; -1 with errno set where it cannot.
inline int openDirectory(const char* path) {
  return counted(path, [&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// Opens a file to read and refuses what is not a regular file, as a read of it would be
// refused. `openName(flags)` opens it, counted: non-blocking and without a controlling terminal,
// so that a FIFO or a terminal swapped in, or behind a link, cannot stall the open; what was
// opened is looked at right after, and `st` tells what it is.
template <typename Open>
Failure openRegular(Open openName, File& file, struct stat& st) {
  const int f = openName(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return fail("open", errno);
  file = File(f);
  if (::fstat(f, &st) != 0) return fail("read", errno);
  if (S_ISDIR(st.st_mode)) return fail("read", EISDIR);
  if (!S_ISREG(st.st_mode)) return {"read", std::error_code(1, kNotRegular)};
  return {};
}

}  // namespace plat::native
