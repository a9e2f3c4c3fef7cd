// Windows side of the repairs' file operations: full paths in the extended-length form, and
// every folder on the way to a name looked at, so that no reparse point (symbolic link,
// junction) is ever passed through.
#include "platform/native_win.hpp"

#include <algorithm>
#include <string_view>

#include "platform/copy.hpp"
#include "platform/faults.hpp"

namespace plat {

using namespace native;

namespace {

// The full path of a name beneath the root, without a final '\' (which a file's name cannot
// take).
std::wstring pathOf(const Root& root, std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  std::wstring path = widen(root.full);
  const auto from = static_cast<std::ptrdiff_t>(path.size());
  path += widen(name);
  std::replace(path.begin() + from, path.end(), L'/', L'\\');
  if (path.ends_with(L'\\') && path.size() > 7) path.pop_back();  // the root itself
  return path;
}

// Every folder on the way to the name (`whole`: the name too) must be a folder, and none a
// reparse point; ".." would lead out, and is refused.
Failure clearWay(const Root& root, std::string_view name, bool whole, const char* op) {
  while (name.ends_with('/')) name.remove_suffix(1);
  std::size_t cut = 0;
  for (;;) {
    const auto next = name.find('/', cut);
    if (next == std::string_view::npos && !whole) return {};
    const auto end = next == std::string_view::npos ? name.size() : next;
    const auto part = name.substr(cut, end - cut);
    if (part == "..") return fail(op, ERROR_ACCESS_DENIED);
    if (!part.empty() && part != ".") {
      const DWORD attributes = ::GetFileAttributesW(pathOf(root, name.substr(0, end)).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return lastError(op);
      if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(op, ERROR_CANT_RESOLVE_FILENAME);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(op, ERROR_DIRECTORY);
    }
    if (next == std::string_view::npos) return {};
    cut = next + 1;
  }
}

FileInfo infoFrom(HANDLE h, const BY_HANDLE_FILE_INFORMATION& data) {
  const auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
  };
  FileInfo info;
  info.stamp = stampFrom(data);
  info.kind = kindOf(h, data);
  info.volume = data.dwVolumeSerialNumber;
  info.index = join(data.nFileIndexHigh, data.nFileIndexLow);
  return info;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Failure openRoot(const std::string& path, Root& root) {
  std::wstring full;
  if (auto f = fullPath("open", path, full)) return f;
  std::wstring extended = extendedForm(full);
  // Asked without a final backslash, which a file's name cannot take (a file then gets its own
  // error), but for a drive's root ("\\?\C:\"), which needs it.
  if (extended.ends_with(L'\\') && extended.size() > 7) extended.pop_back();
  const DWORD attributes = ::GetFileAttributesW(extended.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return lastError("open");
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail("open", ERROR_DIRECTORY);
  root.full = narrow(extended);
  if (!root.full.ends_with('\\')) root.full += '\\';
  return {};
}

Failure lookBeneath(const Root& root, const std::string& name, FileInfo& info) {
  info = {};
  if (auto f = clearWay(root, name, false, "stat")) return f;
  const HANDLE h = ::CreateFileW(
      pathOf(root, name).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("stat");
  const File file(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(h, &data)) return lastError("stat");
  info = infoFrom(h, data);
  return {};
}

Failure openBeneath(const Root& root, const std::string& name, File& file, FileInfo& info) {
  info = {};
  if (DWORD e = injected(faults::Call::open)) return fail("open", e);
  if (auto f = clearWay(root, name, false, "open")) return f;
  // The name itself, never what a reparse point there leads to; backup semantics let a folder
  // open, to be refused below.
  const HANDLE h = ::CreateFileW(
      pathOf(root, name).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(h, &data)) return lastError("read");
  const FileInfo seen = infoFrom(h, data);
  if (seen.kind == Kind::link) return fail("open", ERROR_CANT_RESOLVE_FILENAME);
  if (seen.kind != Kind::file) return fail("read", ERROR_INVALID_FUNCTION);
  info = seen;
  return {};
}

Failure listBeneath(const Root& root, const std::string& folder, bool,
                    const std::function<void(const Entry&)>& each) {
  if (DWORD e = injected(faults::Call::list)) return fail("open", e);
  if (auto f = clearWay(root, folder, true, "open")) return f;
  std::wstring pattern = pathOf(root, folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? Failure{} : fail("open", e);  // a drive's empty root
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
      // Every reparse point is a link here, whatever its tag: a folder of copies is walked
      // through nothing that could lead out of it.
      entry.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::link
                   : (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::directory
                                                                          : Kind::file;
      entry.hasMetadata = true;
      each(entry);
    }
    if (!::FindNextFileW(find, &data)) {
      e = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  if (e != ERROR_NO_MORE_FILES) return fail("read", e);
  return {};
}

Failure createBeneath(const Root& root, const std::string& name, File& file) {
  if (DWORD e = injected(faults::Call::create)) return fail("open", e);
  if (auto f = clearWay(root, name, false, "open")) return f;
  const HANDLE h =
      ::CreateFileW(pathOf(root, name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  file = File(reinterpret_cast<Native>(h));
  return {};
}

Failure linkBeneath(const Root& root, const std::string& existing, const std::string& name) {
  if (DWORD e = injected(faults::Call::create)) return fail("link", e);
  if (auto f = clearWay(root, existing, false, "link")) return f;
  if (auto f = clearWay(root, name, false, "link")) return f;
  if (!::CreateHardLinkW(pathOf(root, name).c_str(), pathOf(root, existing).c_str(), nullptr))
    return lastError("link");
  return {};
}

Failure renameBeneath(const Root& root, const std::string& from, const std::string& to,
                      bool replace) {
  if (DWORD e = injected(faults::Call::rename)) return fail("rename", e);
  if (auto f = clearWay(root, from, false, "rename")) return f;
  if (auto f = clearWay(root, to, false, "rename")) return f;
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(pathOf(root, from).c_str(), pathOf(root, to).c_str(), flags))
    return lastError("rename");
  return {};
}

Failure replaceable(const Root& root, const std::string& name) {
  if (auto f = clearWay(root, name, false, "rename")) return f;
  const HANDLE h = ::CreateFileW(pathOf(root, name).c_str(), DELETE, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("rename");
  ::CloseHandle(h);
  return {};
}

void removeBeneath(const Root& root, const std::string& name) {
  if (!clearWay(root, name, false, "remove")) ::DeleteFileW(pathOf(root, name).c_str());
}

Failure keepAttributes(const File& file, const FileInfo& like, bool) {
  return setModifiedTime(file, like.stamp.mtime);
}

Failure syncFile(const File& file) {
  if (DWORD e = injected(faults::Call::sync)) return fail("sync", e);
  if (!::FlushFileBuffers(handle(file))) return lastError("sync");
  return {};
}

Failure syncFolder(const Root&, const std::string&) { return {}; }  // renames write through

bool isReadOnlyMedia(const Failure& failure) {
  return failure.code.category() == std::system_category() &&
         failure.code.value() == ERROR_WRITE_PROTECT;
}

}  // namespace plat
