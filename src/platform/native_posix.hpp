// What the POSIX files of the platform layer share: failures from errno values, and the one
// error the system has no code for. For those files only.
#pragma once

#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace plat::native {

inline std::error_code sysError(int e) { return {e, std::system_category()}; }
inline Failure fail(const char* op, int e) { return {op, sysError(e)}; }

inline int fd(const File& f) { return static_cast<int>(f.get()); }

// For entries that the system opens without complaint but that are not files to hash: a FIFO
// or a device reached through a link.
class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sha256sweep"; }
  std::string message(int) const override { return "not a regular file"; }
};
inline const NotRegularCategory kNotRegular;

}  // namespace plat::native
