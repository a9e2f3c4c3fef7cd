// POSIX side of the repairs' file operations: every name reached from a folder descriptor,
// folder by folder, with O_NOFOLLOW at each step.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <string_view>

#include "platform/copy.hpp"
#include "platform/faults.hpp"
#include "platform/native_posix.hpp"

namespace plat {

using namespace native;

namespace {

// Whether the kernel resolves a whole path beneath a folder by itself, refusing every link on
// the way (openat2, Linux 5.6): then a name takes one call, and on a share one round trip per
// name rather than one per folder. Older kernels, and filters that refuse the call, get the
// same done folder by folder.
std::atomic<bool> gResolvesBeneath{true};

// Opens `path` beneath the folder `at` without following any link, at a folder on the way
// (ELOOP) or at the name (ELOOP with O_NOFOLLOW); ".." would lead out, and is refused.
int openUnder(int at, std::string_view path, int flags) {
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) path = ".";
  const std::string whole(path);
  if (gResolvesBeneath.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int f = counted(whole, [&] {
      return static_cast<int>(::syscall(SYS_openat2, at, whole.c_str(), &how, sizeof how));
    });
    if (f >= 0) return f;
    // EPERM may be a filter's refusal of the call, or the file's own: the folder by folder
    // open tells.
    if (errno != ENOSYS && errno != EPERM) return -1;
    if (errno == ENOSYS) gResolvesBeneath.store(false, std::memory_order_relaxed);
  }
  File folder;
  for (;;) {
    const auto cut = path.find('/');
    const std::string part(path.substr(0, cut));
    if (part == "..") {
      errno = EXDEV;  // what openat2 says of a path that leads out
      return -1;
    }
    if (cut == std::string_view::npos)
      return counted(whole, [&] {
        return ::openat(at, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      });
    path.remove_prefix(cut + 1);
    if (part.empty() || part == ".") continue;
    const int d = counted(whole, [&] {
      return ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (d < 0) return -1;
    folder = File(d);
    at = d;
  }
}

// The folder that holds a name, opened beneath the root, and the name's last part.
struct Parent {
  File owned;  // the folder opened, unless the name is in the root itself
  int at = -1;
  std::string last;
};

Failure parentOf(const Root& root, std::string_view name, const char* op, Parent& p) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const auto cut = name.rfind('/');
  p.at = fd(root.dir);
  const auto last = name.substr(cut == std::string_view::npos ? 0 : cut + 1);
  if (last == "..") return fail(op, EXDEV);
  p.last.assign(last.empty() ? std::string_view(".") : last);
  if (cut == std::string_view::npos) return {};
  const int d = openUnder(p.at, name.substr(0, cut), O_RDONLY | O_DIRECTORY);
  if (d < 0) return fail(op, errno);
  p.owned = File(d);
  p.at = d;
  return {};
}

FileInfo infoFrom(const struct stat& st) {
  FileInfo info;
  info.stamp = stampFrom(st);
  info.kind = kindOf(st.st_mode);
  info.volume = static_cast<std::uint64_t>(st.st_dev);
  info.index = static_cast<std::uint64_t>(st.st_ino);
  info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info.owner = static_cast<std::uint32_t>(st.st_uid);
  info.group = static_cast<std::uint32_t>(st.st_gid);
  return info;
}

// Opens a folder beneath the root, the root itself for "" or ".".
Failure openFolder(const Root& root, const std::string& folder, const char* op, File& dir) {
  const int d = openUnder(fd(root.dir), folder, O_RDONLY | O_DIRECTORY);
  if (d < 0) return fail(op, errno);
  dir = File(d);
  return {};
}

}  // namespace

Failure openRoot(const std::string& path, Root& root) {
  const int d = openDirectory(path.c_str());
  if (d < 0) return fail("open", errno);
  root.dir = File(d);
  root.full.clear();
  return {};
}

Failure lookBeneath(const Root& root, const std::string& name, FileInfo& info) {
  info = {};
  Parent p;
  if (auto f = parentOf(root, name, "stat", p)) return f;
  struct stat st {};
  if (::fstatat(p.at, p.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail("stat", errno);
  info = infoFrom(st);
  return {};
}

Failure openBeneath(const Root& root, const std::string& name, File& file, FileInfo& info) {
  info = {};
  if (int e = faults::hit(faults::Call::open)) return fail("open", e);
  const auto openName = [&](int flags) { return openUnder(fd(root.dir), name, flags); };
  struct stat st {};
  if (auto f = openRegular(openName, file, st)) return f;
  info = infoFrom(st);
  return {};
}

Failure listBeneath(const Root& root, const std::string& folder, bool sizes,
                    const std::function<void(const Entry&)>& each) {
  if (int e = faults::hit(faults::Call::list)) return fail("open", e);
  File dir;
  if (auto f = openFolder(root, folder, "open", dir)) return f;
  DIR* d = ::fdopendir(fd(dir));
  if (d == nullptr) return fail("open", errno);
  dir.release();  // the stream owns it now
  errno = 0;
  for (const dirent* de; (de = ::readdir(d)) != nullptr; errno = 0) {
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    Entry entry;
    entry.name = n;
    entry.kind = de->d_type == DT_REG   ? Kind::file
                 : de->d_type == DT_LNK ? Kind::link
                 : de->d_type == DT_DIR ? Kind::directory
                                        : Kind::special;
    // A file system that gives no types in its listings (DT_UNKNOWN) is asked name by name.
    if (de->d_type == DT_UNKNOWN || (sizes && entry.kind == Kind::file)) {
      struct stat st {};
      if (::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      const FileInfo info = infoFrom(st);
      entry.kind = info.kind;
      entry.size = info.stamp.size;
      entry.hasMetadata = true;
    }
    each(entry);
  }
  const int e = errno;
  ::closedir(d);
  fds::closed();
  if (e != 0) return fail("read", e);
  return {};
}

Failure createBeneath(const Root& root, const std::string& name, File& file) {
  if (int e = faults::hit(faults::Call::create)) return fail("open", e);
  Parent p;
  if (auto f = parentOf(root, name, "open", p)) return f;
  const int f = counted(name, [&] {
    return ::openat(p.at, p.last.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  });
  if (f < 0) return fail("open", errno);
  file = File(f);
  return {};
}

Failure linkBeneath(const Root& root, const std::string& existing, const std::string& name) {
  if (int e = faults::hit(faults::Call::create)) return fail("link", e);
  Parent from, to;
  if (auto f = parentOf(root, existing, "link", from)) return f;
  if (auto f = parentOf(root, name, "link", to)) return f;
  // Without AT_SYMLINK_FOLLOW: a link at `existing` would get the second name itself, never
  // what it points at (the caller has made sure it is a file).
  if (::linkat(from.at, from.last.c_str(), to.at, to.last.c_str(), 0) != 0)
    return fail("link", errno);
  return {};
}

Failure renameBeneath(const Root& root, const std::string& from, const std::string& to,
                      bool replace) {
  if (int e = faults::hit(faults::Call::rename)) return fail("rename", e);
  Parent a, b;
  if (auto f = parentOf(root, from, "rename", a)) return f;
  if (auto f = parentOf(root, to, "rename", b)) return f;
  if (replace) {
    if (::renameat(a.at, a.last.c_str(), b.at, b.last.c_str()) != 0) return fail("rename", errno);
    return {};
  }
  if (::renameat2(a.at, a.last.c_str(), b.at, b.last.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail("rename", errno);
  // A file system that cannot refuse to replace: looked at first. Only another program making
  // that very name in between could lose its file.
  struct stat st {};
  if (::fstatat(b.at, b.last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail("rename", EEXIST);
  if (errno != ENOENT) return fail("rename", errno);
  if (::renameat(a.at, a.last.c_str(), b.at, b.last.c_str()) != 0) return fail("rename", errno);
  return {};
}

Failure replaceable(const Root&, const std::string&) { return {}; }

void removeBeneath(const Root& root, const std::string& name) {
  Parent p;
  if (!parentOf(root, name, "remove", p)) ::unlinkat(p.at, p.last.c_str(), 0);
}

Failure keepAttributes(const File& file, const FileInfo& like, bool owner) {
  // The owner first: giving a file away clears its set-user-ID and set-group-ID bits.
  if (owner && ::fchown(fd(file), like.owner, like.group) != 0 && errno != EPERM)
    return fail("write", errno);
  if (::fchmod(fd(file), like.mode) != 0) return fail("write", errno);
  return setModifiedTime(file, like.stamp.mtime);
}

Failure syncFile(const File& file) {
  if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
  if (::fsync(fd(file)) != 0) return fail("sync", errno);
  return {};
}

Failure syncFolder(const Root& root, const std::string& folder) {
  File dir;
  if (auto f = openFolder(root, folder, "sync", dir)) return f;
  if (int e = faults::hit(faults::Call::sync)) return fail("sync", e);
  if (::fsync(fd(dir)) != 0) return fail("sync", errno);
  return {};
}

bool isReadOnlyMedia(const Failure& failure) {
  return failure.code == std::error_code(EROFS, std::system_category());
}

}  // namespace plat
