// What the POSIX files of the platform layer share: failures from errno values, and the one
// error the system has no code for. For those files only.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/descriptors.hpp"
#include "platform/platform.hpp"

namespace plat::native {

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

}  // namespace plat::native
