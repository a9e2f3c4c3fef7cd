// Runs a command and prints its wall time, CPU times and peak memory, as measure.cpp does on
// POSIX:
//   measure [-C DIR] COMMAND ARGS...  ->  "wall_s user_s sys_s peak_kib"
// The peak is the command's peak working set, which Windows keeps per process: nothing of the
// launcher's is counted, unlike a peak carried across fork and exec.
#include <windows.h>

#include <psapi.h>  // after windows.h, whose types it uses

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// One argument written so that the C runtime's parser reads it back unchanged: quoted when it
// is empty or holds a blank or a quote, and backslashes doubled only before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, L'\\');
  out += L'"';
  return out;
}

double seconds(FILETIME t) {  // FILETIME durations count 100 ns
  return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                             t.dwLowDateTime) /
         1e7;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  const wchar_t* dir = nullptr;
  if (argc > 3 && std::wcscmp(argv[1], L"-C") == 0) {
    dir = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: measure [-C DIR] COMMAND ARGS...\n");
    return 64;
  }
  // The same statuses as the POSIX measure: 126 when DIR is no folder, 127 when the command
  // cannot be started.
  if (dir != nullptr) {
    const DWORD attributes = ::GetFileAttributesW(dir);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      std::fwprintf(stderr, L"measure: %ls: no such folder\n", dir);
      return 126;
    }
  }
  std::wstring line;
  for (int i = first; i < argc; ++i) {
    if (i > first) line += L' ';
    line += quoted(argv[i]);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const auto start = std::chrono::steady_clock::now();
  // Handles inherited, so that the command writes where this program's own output goes.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir, &startup,
                        &child)) {
    std::fwprintf(stderr, L"measure: cannot start %ls (error %lu)\n", argv[first],
                  ::GetLastError());
    return 127;
  }
  ::CloseHandle(child.hThread);
  if (::WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0) return 70;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  DWORD status = 0;
  FILETIME created, exited, kernel, user;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (!::GetExitCodeProcess(child.hProcess, &status) ||
      !::GetProcessTimes(child.hProcess, &created, &exited, &kernel, &user) ||
      !::GetProcessMemoryInfo(child.hProcess, &memory, sizeof memory))
    return 70;
  ::CloseHandle(child.hProcess);
  std::printf("%.6f %.6f %.6f %llu\n", wall.count(), seconds(user), seconds(kernel),
              static_cast<unsigned long long>(memory.PeakWorkingSetSize >> 10));
  return static_cast<int>(status);
}
