// What the Windows files of the platform layer share: the system's headers, failures from
// Win32 error codes, names between WTF-8 and UTF-16, full paths, and what a handle's
// information says. For those files only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/faults.hpp"
#include "platform/platform.hpp"

namespace plat::native {

inline std::error_code sysError(DWORD e) { return {static_cast<int>(e), std::system_category()}; }
inline Failure fail(const char* op, DWORD e) { return {op, sysError(e)}; }
inline Failure lastError(const char* op) { return fail(op, ::GetLastError()); }

// The seam's errors are Win32 error codes here.
inline DWORD injected(faults::Call call) { return static_cast<DWORD>(faults::hit(call)); }

inline HANDLE handle(const File& f) { return reinterpret_cast<HANDLE>(f.get()); }

// Names are WTF-8 in the core: UTF-8, with the unpaired surrogates that NTFS allows kept
// losslessly (platform_win.cpp).
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

// The full path of `name` as the system makes it (the current folder before a relative name,
// "." and ".." resolved); `op` names what failed where the system refuses.
Failure fullPath(const char* op, std::string_view name, std::wstring& full);

// "\\?\C:\folder" or "\\?\UNC\server\share\folder" for a full path, one in that form
// already as it is: the extended-length form lifts the 260-character limit.
std::wstring extendedForm(const std::wstring& full);

// FILETIME counts 100 ns from 1601, which in nanoseconds would not fit 64 bits past 1893;
// stamps count from 1970 as on POSIX.
constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;

inline Stamp stampFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto join = [](DWORD high, DWORD low) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
  };
  return {
      join(info.nFileSizeHigh, info.nFileSizeLow),
      (join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime) - kUnixEpoch) *
          100};
}

// A reparse point is a link, whatever it leads to; a file is one on a disk, not a pipe or a
// device.
inline Kind kindOf(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::link
         : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::directory
         : ::GetFileType(h) == FILE_TYPE_DISK                   ? Kind::file
                                                                : Kind::special;
}

}  // namespace plat::native
