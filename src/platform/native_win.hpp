// What the Windows files of the platform layer share: the system's headers, failures from
// Win32 error codes, and names between WTF-8 and UTF-16. For those files only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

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

}  // namespace plat::native
