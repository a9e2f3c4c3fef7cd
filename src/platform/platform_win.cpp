// Windows side of the platform layer: wide-character Win32 calls, extended-length paths.
//
// Names travel through the core as WTF-8: UTF-8 for every valid UTF-16 name, and a lossless
// form for the unpaired surrogates that NTFS allows, so that every listed name can be opened
// again. Sorting those bytes gives the byte order of the UTF-8 names.
#include "platform/native_win.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "platform/platform.hpp"

namespace plat {

const char kSeparator = '\\';

using namespace native;

namespace native {

std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += static_cast<std::size_t>(n);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (c >> 10));
      out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (w[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

Failure fullPath(const char* op, std::string_view name, std::wstring& full) {
  const std::wstring wide = widen(name);
  full.assign(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return lastError(op);
    // The length, or, where the buffer is too small, the size that it takes with the NUL.
    if (n < full.size()) {
      full.resize(n);
      return {};
    }
    full.resize(n);
  }
}

std::wstring extendedForm(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace native

namespace {

// A folder's full path in the extended-length form, ending with the '\' that names are put
// after.
std::wstring extended(const std::wstring& full) {
  std::wstring p = extendedForm(full);
  if (p.back() != L'\\') p += L'\\';
  return p;
}

std::wstring entered;  // set by enterFolder, before any other thread starts

// The current folder in the extended-length form, or the folder entered instead. Read each
// time rather than kept, so that it always names the current folder; reading it is a copy
// from the process's own memory.
std::wstring base() {
  if (!entered.empty()) return entered;
  std::wstring cwd(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (n < cwd.size()) {
      cwd.resize(n);
      break;
    }
    cwd.resize(n);
  }
  return extended(cwd);
}

// Relative paths come with '/' between folders, which the extended-length form takes as part
// of a name.
// A whole path ("C:\\x", "\\\\server\\share\\x", as a file named on the command line and
// made absolute) takes the same form on its own.
std::wstring longPath(std::string_view relative) {
  const bool whole =
      (relative.size() > 2 && relative[1] == ':' && (relative[2] == '\\' || relative[2] == '/')) ||
      relative.starts_with("\\\\");
  std::wstring path = whole ? L"" : base();
  const auto from = static_cast<std::ptrdiff_t>(path.size());
  path += widen(relative);
  std::replace(path.begin() + from, path.end(), L'/', L'\\');
  if (whole) {
    path = extended(path);
    path.pop_back();  // the separator extended() ends a folder with
  }
  return path;
}

std::string outputDirName;  // set once by makeOutputDir, before any task runs

}  // namespace

void File::reset() noexcept {
  if (h_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(h_, kNone)));
}

Failure makeFolder(const std::string& name) {
  if (DWORD e = injected(faults::Call::mkdir)) return fail("mkdir", e);
  const std::wstring path = longPath(name);
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return fail("mkdir", e);
    // Taken: fine when it is a folder or a link to one, like mkdir -p.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("mkdir");
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("mkdir", e);
  }
  return {};
}

Failure makeOutputDir(const char* name, File& dir) {
  if (auto f = makeFolder(name)) return f;
  const std::wstring path = longPath(name);
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  dir = File(reinterpret_cast<Native>(h));
  outputDirName = name;
  return {};
}

Failure listDirectory(const std::string& folder, const std::function<void(const Entry&)>& each) {
  if (DWORD e = injected(faults::Call::list)) return fail("open", e);
  WIN32_FIND_DATAW data;
  const std::wstring pattern = folder == "." ? base() + L"*" : longPath(folder) + L"\\*";
  HANDLE find;
  {
    // Opening a folder waits a round trip on a network share: it tells whether it is slow.
    const io::Timed timed;
    find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  }
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // Only a drive's root lists nothing at all, not even "." and "..".
    if (e == ERROR_FILE_NOT_FOUND && folder == ".") return {};
    // A file in the folder's place is not a missing folder.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      const DWORD attributes = ::GetFileAttributesW(longPath(folder).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail("open", ERROR_DIRECTORY);
    }
    return fail("open", e);
  }
  DWORD e = ERROR_NO_MORE_FILES;
  std::string name;
  for (;;) {
    const wchar_t* n = data.cFileName;
    if (!(n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))) {
      name = narrow(n);
      Entry entry;
      entry.name = name;
      entry.size = static_cast<std::int64_t>(
          (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
      // A symbolic link or junction is a link, never a folder, whatever it points at; other
      // reparse points (deduplicated or cloud files) are what their attributes say.
      const bool surrogate = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                             IsReparseTagNameSurrogate(data.dwReserved0);
      entry.kind = surrogate                                            ? Kind::link
                   : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::directory
                                                                        : Kind::file;
      entry.hasMetadata = faults::hit(faults::Call::stat) == 0;
      each(entry);
    }
    // Any failure ends the listing: going on would see the last entry again.
    if (!::FindNextFileW(find, &data)) {
      e = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  if (e != ERROR_NO_MORE_FILES) return fail("read", e);
  return {};
}

void fillMetadata(const std::string&, Entry&) {}  // the listing carries it

Failure stampOf(const File& file, Stamp& stamp) {
  stamp = {};
  if (DWORD e = injected(faults::Call::stamp)) return fail("stat", e);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle(file), &info)) return lastError("stat");
  stamp = stampFrom(info);
  return {};
}

Failure lookAt(const std::string& path, bool follow, Stamp& stamp, Kind& kind) {
  stamp = {};
  kind = Kind::unknown;
  // Attributes only, sharing everything, so that nobody is locked out meanwhile; without
  // `follow`, a reparse point is looked at itself.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE h = ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("stat");
  const File file(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("stat");
  stamp = stampFrom(info);
  kind = kindOf(h, info);
  return {};
}

Failure folderIdentity(const std::string& path, std::string& identity) {
  identity.clear();
  const HANDLE h =
      ::CreateFileW(longPath(path).c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("stat");
  const File file(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("stat");
  char text[96];
  std::snprintf(text, sizeof text, "%lx:%lx%08lx:%lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow),
                static_cast<unsigned long>(info.ftCreationTime.dwHighDateTime),
                static_cast<unsigned long>(info.ftCreationTime.dwLowDateTime));
  identity = text;
  return {};
}

Failure stampOf(const std::string& path, Stamp& stamp) {
  stamp = {};
  if (DWORD e = injected(faults::Call::stamp)) return fail("stat", e);
  Kind kind;
  return lookAt(path, true, stamp, kind);
}

bool isMissing(const Failure& failure) {
  const int e = failure.code.value();
  return failure.code.category() == std::system_category() &&
         (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND);
}

Failure openSource(const std::string& name, File& file, Stamp& stamp, bool) {
  stamp = {};
  faults::slowOpen();
  if (DWORD e = injected(faults::Call::open)) return fail("open", e);
  // Sharing everything: hashing must not lock other programs out of their files. A program
  // that holds the file without sharing read access makes this open fail, and the report
  // names the file.
  const HANDLE h = ::CreateFileW(
      longPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  // Opened with backup semantics so that a folder behind a link opens and is refused here,
  // as reading it would be.
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("read");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return fail("read", ERROR_INVALID_FUNCTION);
  if (::GetFileType(h) != FILE_TYPE_DISK) return fail("read", ERROR_INVALID_FUNCTION);
  stamp = stampFrom(info);
  return {};
}

Failure readAt(const File& file, std::uint64_t offset, std::span<std::byte> buffer,
               std::size_t& got) {
  got = 0;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(handle(file), buffer.data(), want, &n, &at)) {
    const DWORD e = ::GetLastError();
    return e == ERROR_HANDLE_EOF ? Failure{} : fail("read", e);
  }
  got = n;
  return {};
}

// Telling a spinning disk needs a device query that a plain user may be refused; the reads
// here are synchronous anyway, one per worker at a time.
bool onRotationalDisk() { return false; }

namespace {

// A name inside the output folder, relative to the current folder.
std::wstring inOutputDir(const std::string& name) {
  std::string relative = outputDirName;
  relative += kSeparator;
  relative += name;
  return longPath(relative);
}

// Opens a checksum file of the output folder for reading and writing as `disposition` says.
// The name itself is opened, never what a reparse point there leads to; only a plain file is
// kept open.
Failure openChecksum(const std::string& fileName, DWORD disposition, File& file) {
  const HANDLE h = ::CreateFileW(inOutputDir(fileName).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ, nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("open");
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return fail("open", ERROR_CANT_RESOLVE_FILENAME);
  return {};
}

}  // namespace

Failure createChecksum(const File&, const std::string& fileName, File& file) {
  if (DWORD e = injected(faults::Call::create)) return fail("open", e);
  if (auto f = openChecksum(fileName, OPEN_ALWAYS, file)) return f;
  if (!::SetEndOfFile(handle(file))) return lastError("open");
  return {};
}

Failure openExisting(const File&, const std::string& name, File& file) {
  if (DWORD e = injected(faults::Call::create)) return fail("open", e);
  return openChecksum(name, OPEN_EXISTING, file);
}

Failure createNewIn(const File&, const std::string& name, File& file) {
  if (DWORD e = injected(faults::Call::create)) return fail("open", e);
  const HANDLE h =
      ::CreateFileW(inOutputDir(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  return {};
}

Failure replaceIn(const File&, const std::string& from, const std::string& to, File& old) {
  old.reset();
  if (DWORD e = injected(faults::Call::rename)) return fail("rename", e);
  // Without MOVEFILE_WRITE_THROUGH: the sweep never waits for the disk.
  if (!::MoveFileExW(inOutputDir(from).c_str(), inOutputDir(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return lastError("rename");
  return {};
}

// MoveFileEx cannot swap two names.
Failure swapOrReplace(const File* dir, const std::string& from, const std::string& to,
                      bool& swapped) {
  swapped = false;
  if (dir == nullptr) return replaceFile(from, to);
  File none;
  return replaceIn(*dir, from, to, none);
}

Failure touchFile(const File& file) {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  if (!::SetFileTime(handle(file), nullptr, nullptr, &now)) return lastError("write");
  return {};
}

void removeIn(const File&, const std::string& name) { ::DeleteFileW(inOutputDir(name).c_str()); }

bool isTaken(const Failure& failure) {
  const int e = failure.code.value();
  return failure.code.category() == std::system_category() &&
         (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS);
}

bool isRefused(const Failure& failure) {
  const int e = failure.code.value();
  return failure.code.category() == std::system_category() &&
         (e == ERROR_ACCESS_DENIED || e == ERROR_WRITE_PROTECT);
}

Failure writeOnce(const File& file, std::span<const char> bytes, std::size_t& written) {
  written = 0;
  if (DWORD e = injected(faults::Call::write)) {
    if (static_cast<int>(e) != faults::kShortWrite) return fail("write", e);
    bytes = bytes.first(bytes.size() / 2);
  }
  DWORD n = 0;
  if (!::WriteFile(handle(file), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
    return lastError("write");
  written = n;
  return {};
}

Failure closeFile(File& file) {
  const HANDLE h = reinterpret_cast<HANDLE>(file.release());
  if (DWORD e = injected(faults::Call::close)) {
    ::CloseHandle(h);
    return fail("close", e);
  }
  if (!::CloseHandle(h)) return lastError("close");
  return {};
}

Failure createNew(const std::string& path, File& file) {
  if (DWORD e = injected(faults::Call::create)) return fail("open", e);
  const HANDLE h = ::CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  return {};
}

Failure setModifiedTime(const File& file, std::int64_t mtime) {
  const auto ticks = static_cast<std::uint64_t>(mtime / 100 + kUnixEpoch);
  FILETIME at;
  at.dwLowDateTime = static_cast<DWORD>(ticks);
  at.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!::SetFileTime(handle(file), nullptr, nullptr, &at)) return lastError("write");
  return {};
}

Failure setModifiedTimeAt(const std::string& path, std::int64_t mtime) {
  // Opened for writing, as a write would be: a read-only file refuses it. A link is opened
  // as itself and refused below, never followed.
  const HANDLE h = ::CreateFileW(longPath(path).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("write");
  File file(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("write");
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail("write", ERROR_CANT_ACCESS_FILE);
  return setModifiedTime(file, mtime);
}

Failure flushFile(const File& file) {
  if (DWORD e = injected(faults::Call::sync)) return fail("sync", e);
  if (!::FlushFileBuffers(handle(file))) return lastError("sync");
  return {};
}

Failure replaceFile(const std::string& from, const std::string& to) {
  if (DWORD e = injected(faults::Call::rename)) return fail("rename", e);
  if (!::MoveFileExW(longPath(from).c_str(), longPath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return lastError("rename");
  return {};
}

Failure removeFile(const std::string& path) {
  if (!::DeleteFileW(longPath(path).c_str())) return lastError("remove");
  return {};
}

Failure syncFolders(const std::vector<std::string>&) { return {}; }  // flushFile did it
Failure syncData(const File&) { return {}; }
Failure syncFileSystemOf(const File&) { return {}; }
Failure syncEntriesOf(const File&) { return {}; }  // renames write through

Failure enterFolder(const std::string& name) {
  // Kept as a path rather than made the process's current folder, which is limited to 260
  // characters.
  std::wstring full;
  if (auto f = fullPath("open", name, full)) return f;
  const std::wstring path = extended(full);
  // Asked without the final backslash that the extended form adds, which a file's name cannot
  // take: a file then gets its own error rather than "path not found".
  const std::wstring asked = full.ends_with(L'\\') ? path : path.substr(0, path.size() - 1);
  const DWORD attributes = ::GetFileAttributesW(asked.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("open");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("open", ERROR_DIRECTORY);
  entered = path;
  return {};
}

Failure readSmallFile(const std::string& name, std::span<char> buffer, std::size_t& got,
                      bool& regular, Stamp& stamp) {
  got = 0;
  regular = false;
  stamp = {};
  // The name itself is opened, never what a reparse point there leads to; backup semantics
  // let a folder open, to be refused below like any other non-file.
  const HANDLE h = ::CreateFileW(
      longPath(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  const File file(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return lastError("read");
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return {};
  if (::GetFileType(h) != FILE_TYPE_DISK) return {};
  regular = true;
  stamp = stampFrom(info);
  while (got < buffer.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - got, 1u << 30));
    if (!::ReadFile(h, buffer.data() + got, want, &n, nullptr)) return lastError("read");
    if (n == 0) break;
    got += n;
  }
  return {};
}

Failure readStart(const std::string& name, std::span<char> buffer, std::size_t& got) {
  got = 0;
  const HANDLE h = ::CreateFileW(longPath(name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  const File file(reinterpret_cast<Native>(h));
  DWORD n = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!::ReadFile(h, buffer.data(), want, &n, nullptr)) return lastError("read");
  got = n;
  return {};
}

}  // namespace plat
