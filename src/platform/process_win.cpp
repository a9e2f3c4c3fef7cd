// Windows side of the platform layer: the process itself, its arguments, standard streams,
// processors and descriptor limit.
#include "platform/native_win.hpp"

#include <shellapi.h>  // after windows.h, which it needs

#include <algorithm>
#include <cstdio>
#include <thread>

#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/platform.hpp"

namespace plat {

using namespace native;

std::string errorText(std::error_code code) {
  if (code.category() != std::system_category()) return code.message();
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n != 0 && text != nullptr) out = narrow(std::wstring_view(text, n));
  if (text != nullptr) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  if (out.empty()) out = "error " + std::to_string(code.value());
  return out;
}

void writeErrorAndExit(std::string_view text, int status) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  while (!text.empty() && err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD n = 0;
    if (!::WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0)
      break;
    text.remove_prefix(n);
  }
  // At once: no DLL detach or static destructors while other threads are mid-task.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) ::Sleep(INFINITE);
}

unsigned processorCount() {
  if (const unsigned n = faults::processors()) return n;
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n != 0 ? static_cast<unsigned>(n) : std::thread::hardware_concurrency();
}

std::vector<std::string> arguments(int, char**) {
  // The narrow arguments are in the ANSI code page, which cannot hold every name.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wide != nullptr && i < n; ++i) out.push_back(narrow(wide[i]));
  if (wide != nullptr) ::LocalFree(wide);
  return out;
}

void ignoreBrokenPipe() {}  // a write to a closed pipe fails with an error here anyway

namespace {

// The whole text, or the error that stopped it. A console is given the text as UTF-16, since
// it would show UTF-8 bytes in its own code page; the caller hands over whole lines, so no
// character is ever split.
Failure writeAll(DWORD which, std::string_view bytes) {
  if (bytes.empty()) return {};
  const HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return fail("write", ERROR_INVALID_HANDLE);
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring wide = widen(bytes);
    std::wstring_view text = wide;
    while (!text.empty()) {
      DWORD n = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 14));
      if (!::WriteConsoleW(h, text.data(), want, &n, nullptr)) return lastError("write");
      if (n == 0) return fail("write", ERROR_WRITE_FAULT);
      text.remove_prefix(n);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(h, bytes.data(), want, &n, nullptr)) return lastError("write");
    if (n == 0) return fail("write", ERROR_WRITE_FAULT);
    bytes.remove_prefix(n);
  }
  return {};
}

}  // namespace

Failure writeOutput(std::string_view bytes) { return writeAll(STD_OUTPUT_HANDLE, bytes); }

void writeError(std::string_view bytes) { writeAll(STD_ERROR_HANDLE, bytes); }

bool isTerminal(Stream stream) {
  const HANDLE h = ::GetStdHandle(stream == Stream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

namespace fds {

// Windows limits a process's handles only by its memory (some sixteen million): what a run
// holds never comes near, so the budget is as large and nothing is measured.
Budget measure(bool) {
  Budget b;
  b.limit = std::size_t{1} << 24;
  return b;
}

bool exhausted(const Failure& failure) {
  return failure && failure.code.category() == std::system_category() &&
         failure.code.value() == ERROR_TOO_MANY_OPEN_FILES;
}

}  // namespace fds

}  // namespace plat
