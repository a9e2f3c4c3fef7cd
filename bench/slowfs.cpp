// A folder passed through FUSE with a fixed wait before every request it answers, as a file
// server across a network makes each operation wait a round trip:
//
//   slowfs SOURCE MOUNTPOINT [--delay-ms MS] [--threads N] [--timeout S] [--direct-io]
//          [--stats FILE] [--fail-reads-of-size BYTES] [-o MOUNT_OPTIONS] [-d]
//
// It stays in the foreground until the mount is undone (fusermount3 -u MOUNTPOINT, umount, or
// SIGINT/SIGTERM, after which it unmounts itself). Requests are served on up to N threads
// (default 64) at once, each waiting MS milliseconds (default 1) before it does the work, so a
// program that keeps many operations in flight sees the latency overlap as it would on a NAS.
// --timeout is how long the kernel may keep names and attributes (default 1 s, as an SMB
// client's actimeo); --direct-io sends every read() to the server instead of through the
// page cache; --stats FILE: see reportStats; --fail-reads-of-size: every read of a file of
// exactly that many bytes fails with EIO, as a server that cannot read a damaged file does
// (for tests of what the programs report over a share).
//
// What would otherwise make the mount measure libfuse and the kernel instead of the program
// above it:
// - libfuse keeps 10 idle threads and starts and ends threads as load comes and goes: idle
//   threads are raised to N, so they stay;
// - the kernel lets 12 background requests (read-ahead, release) wait on the server: raised to
//   at least 128;
// - lookups in one folder are serialised by the kernel unless parallel directory operations
//   are asked for at init;
// - a file made by mknod and then open costs two round trips: `create` makes and opens it in
//   one (the lookup the kernel sends first for a name it has not seen stays; it holds the
//   folder's lock from that lookup to the create's answer, so files are made in one folder one
//   at a time, as over NFS);
// - data cached from the previous run would spare reads: every open drops the file's pages
//   (keep_cache = 0), and attributes are not re-checked on each read (no auto_inval_data,
//   which would add a GETATTR whenever the attribute timeout has passed).
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// One per file or folder the kernel knows: its file handle, which follows the file through
// renames, and the count of lookups the kernel has yet to forget. A handle and not an open
// descriptor, as the kernel may know more files than the descriptors we are allowed (raising
// the hard limit needs CAP_SYS_RESOURCE, which containers often withhold). Files are told
// apart by handle, not by inode number: a file made just after another was removed often gets
// its number, and would be served the old file's handle.
union Handle {
  file_handle fh;
  unsigned char bytes[sizeof(file_handle) + MAX_HANDLE_SZ];
};

struct Inode {
  std::string key;  // the mount id, then the struct file_handle
  int mountId = 0;
  std::uint64_t nlookup = 0;
};

struct Options {
  timespec delay{0, 1'000'000};
  unsigned threads = 64;
  double timeout = 1.0;
  bool directIo = false;
  std::string stats;        // --stats FILE
  long long failSize = -1;  // --fail-reads-of-size
};

Options gOpt;
int gRootFd = -1;
std::mutex gInodesLock;
std::unordered_map<std::string, Inode*> gInodes;
std::map<int, int> gMountFds;  // mount id -> a descriptor on that mount, for open_by_handle_at
std::mutex gFailingLock;
std::set<int> gFailing;  // open descriptors whose reads fail (--fail-reads-of-size)

// Requests answered, by kind, and how many waited at once: what a program keeps in flight is
// what decides its time on a share, and --stats shows it (written on SIGUSR1).
enum class Op {
  kLookup,
  kGetattr,
  kSetattr,
  kReadlink,
  kMkdir,
  kSymlink,
  kLink,
  kUnlink,
  kRmdir,
  kRename,
  kOpen,
  kCreate,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReleasedir,
  kFsyncdir,
  kStatfs,
  kCount
};
constexpr const char* kOpNames[] = {
    "lookup", "getattr", "setattr", "readlink",   "mkdir",    "symlink", "link",  "unlink",
    "rmdir",  "rename",  "open",    "create",     "read",     "write",   "flush", "release",
    "fsync",  "opendir", "readdir", "releasedir", "fsyncdir", "statfs"};
std::atomic<std::uint64_t> gCounts[static_cast<int>(Op::kCount)];
std::atomic<unsigned> gWaiting{0};
std::atomic<unsigned> gPeak{0};  // the most waiting at once since the last report

// The round trip. Timer slack (50 us by default) would stretch a 1 ms wait by a few percent,
// so each serving thread asks for the least.
void roundTrip(Op op) {
  thread_local bool tight = false;
  if (!tight) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    tight = true;
  }
  gCounts[static_cast<int>(op)].fetch_add(1, std::memory_order_relaxed);
  const unsigned now = gWaiting.fetch_add(1, std::memory_order_relaxed) + 1;
  for (unsigned peak = gPeak.load(std::memory_order_relaxed);
       now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed);) {
  }
  timespec left = gOpt.delay;
  if (left.tv_sec != 0 || left.tv_nsec != 0) {
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  }
  gWaiting.fetch_sub(1, std::memory_order_relaxed);
}

// On each SIGUSR1 (blocked in every other thread), the counts so far and the peak since the
// last report go to the --stats file, replaced whole so that a reader never sees half of it:
// "report N", "peak P", then one "NAME COUNT" line per kind of request.
void reportStats(const std::string& path) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  for (unsigned long long n = 1;; ++n) {
    int sig = 0;
    if (::sigwait(&usr1, &sig) != 0) return;
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "w");
    if (f == nullptr) continue;
    std::fprintf(f, "report %llu\npeak %u\n", n, gPeak.exchange(gWaiting.load()));
    for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
      std::fprintf(f, "%s %llu\n", kOpNames[i],
                   static_cast<unsigned long long>(gCounts[i].load(std::memory_order_relaxed)));
    }
    std::fclose(f);
    std::rename(part.c_str(), path.c_str());
  }
}

Inode& inodeOf(fuse_ino_t ino) {
  return *reinterpret_cast<Inode*>(static_cast<std::uintptr_t>(ino));
}

// An O_PATH descriptor of a known file for the length of one request (the source folder's own
// stays open); -1 with errno set when the file is gone.
class At {
 public:
  explicit At(fuse_ino_t ino) {
    if (ino == FUSE_ROOT_ID) {
      fd_ = gRootFd;
      return;
    }
    const Inode& inode = inodeOf(ino);
    int mountFd;
    {
      std::lock_guard lock(gInodesLock);
      mountFd = gMountFds.at(inode.mountId);
    }
    Handle h;
    std::memcpy(h.bytes, inode.key.data() + sizeof(int), inode.key.size() - sizeof(int));
    fd_ = ::open_by_handle_at(mountFd, &h.fh, O_PATH | O_CLOEXEC);
    own_ = true;
  }
  ~At() {
    if (own_ && fd_ >= 0) ::close(fd_);
  }
  At(const At&) = delete;
  At& operator=(const At&) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool own_ = false;
};

std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Finds NAME in PARENT and counts one more lookup of it; errno on failure.
int lookupEntry(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  std::memset(e, 0, sizeof *e);
  e->attr_timeout = gOpt.timeout;
  e->entry_timeout = gOpt.timeout;
  const At dir(parent);
  if (!dir) return errno;
  const int fd = ::openat(dir.fd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  Handle h{};
  h.fh.handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (::fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
      ::name_to_handle_at(fd, "", &h.fh, &mountId, AT_EMPTY_PATH) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::string key(reinterpret_cast<const char*>(&mountId), sizeof mountId);
  key.append(reinterpret_cast<const char*>(h.bytes), sizeof(file_handle) + h.fh.handle_bytes);
  Inode* inode = nullptr;
  int err = 0;
  {
    std::lock_guard lock(gInodesLock);
    // open_by_handle_at needs a descriptor on the same mount that is open for real (an O_PATH
    // one is refused): the first file seen on each mount is opened once more and kept.
    if (!gMountFds.contains(mountId)) {
      const int m = ::open(procPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (m >= 0) {
        gMountFds.emplace(mountId, m);
      } else {
        err = errno;
      }
    }
    if (err == 0) {
      auto [it, added] = gInodes.try_emplace(key, nullptr);
      if (added) it->second = new Inode{key, mountId, 0};
      inode = it->second;
      ++inode->nlookup;
    }
  }
  ::close(fd);
  if (err != 0) return err;
  e->ino = static_cast<fuse_ino_t>(reinterpret_cast<std::uintptr_t>(inode));
  return 0;
}

void replyEntry(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  const int err = lookupEntry(parent, name, &e);
  if (err == 0) {
    fuse_reply_entry(req, &e);
  } else {
    fuse_reply_err(req, err);
  }
}

void forgetOne(fuse_ino_t ino, std::uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  Inode* inode = &inodeOf(ino);
  {
    std::lock_guard lock(gInodesLock);
    inode->nlookup -= std::min(n, inode->nlookup);
    if (inode->nlookup != 0) return;
    gInodes.erase(inode->key);
  }
  delete inode;
}

void replyAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  struct stat st {};
  int r;
  if (fi != nullptr) {
    r = ::fstat(static_cast<int>(fi->fh), &st);
  } else {
    const At at(ino);
    r = at ? ::fstatat(at.fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) : -1;
  }
  if (r != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_attr(req, &st, gOpt.timeout);
  }
}

void opInit(void*, fuse_conn_info* conn) {
  conn->max_background = std::max(128U, 2 * gOpt.threads);
  conn->congestion_threshold = conn->max_background * 3 / 4;
#ifdef FUSE_CAP_PARALLEL_DIROPS
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
#endif
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  // Data goes to the kernel by splice where it can: less of the mount's own processor time
  // in a figure that counts it.
  if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
  if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
  conn->want &= ~(FUSE_CAP_AUTO_INVAL_DATA | FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_READDIRPLUS);
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  roundTrip(Op::kLookup);
  fuse_entry_param e;
  const int err = lookupEntry(parent, name, &e);
  if (err == ENOENT) {
    // A name that is not there is remembered as long as one that is.
    e.ino = 0;
    fuse_reply_entry(req, &e);
  } else if (err != 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t n) {
  forgetOne(ino, n);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t i = 0; i < count; ++i) forgetOne(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  roundTrip(Op::kGetattr);
  replyAttr(req, ino, fi);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int valid, fuse_file_info* fi) {
  roundTrip(Op::kSetattr);
  const At at(ino);
  if (!at) {
    fuse_reply_err(req, errno);
    return;
  }
  const int fh = fi != nullptr ? static_cast<int>(fi->fh) : -1;
  const std::string path = procPath(at.fd());
  int r = 0;
  if (valid & FUSE_SET_ATTR_MODE) {
    r = fh >= 0 ? ::fchmod(fh, attr->st_mode) : ::chmod(path.c_str(), attr->st_mode);
  }
  if (r == 0 && (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    r = ::fchownat(at.fd(), "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  if (r == 0 && (valid & FUSE_SET_ATTR_SIZE)) {
    r = fh >= 0 ? ::ftruncate(fh, attr->st_size) : ::truncate(path.c_str(), attr->st_size);
  }
  if (r == 0 && (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    timespec tv[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (valid & FUSE_SET_ATTR_ATIME_NOW) {
      tv[0].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_ATIME) {
      tv[0] = attr->st_atim;
    }
    if (valid & FUSE_SET_ATTR_MTIME_NOW) {
      tv[1].tv_nsec = UTIME_NOW;
    } else if (valid & FUSE_SET_ATTR_MTIME) {
      tv[1] = attr->st_mtim;
    }
    r = fh >= 0 ? ::futimens(fh, tv) : ::utimensat(AT_FDCWD, path.c_str(), tv, 0);
  }
  if (r != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyAttr(req, ino, fi);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  roundTrip(Op::kReadlink);
  char buf[PATH_MAX + 1];
  const At at(ino);
  const ssize_t n = at ? ::readlinkat(at.fd(), "", buf, PATH_MAX) : -1;
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  buf[n] = '\0';
  fuse_reply_readlink(req, buf);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  roundTrip(Op::kMkdir);
  const At dir(parent);
  if (!dir || ::mkdirat(dir.fd(), name, mode) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name);
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  roundTrip(Op::kSymlink);
  const At dir(parent);
  if (!dir || ::symlinkat(target, dir.fd(), name) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name);
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  roundTrip(Op::kLink);
  const At at(ino), dir(parent);
  if (!at || !dir ||
      ::linkat(AT_FDCWD, procPath(at.fd()).c_str(), dir.fd(), name, AT_SYMLINK_FOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  replyEntry(req, parent, name);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  roundTrip(Op::kUnlink);
  const At dir(parent);
  fuse_reply_err(req, dir && ::unlinkat(dir.fd(), name, 0) == 0 ? 0 : errno);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  roundTrip(Op::kRmdir);
  const At dir(parent);
  fuse_reply_err(req, dir && ::unlinkat(dir.fd(), name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
  roundTrip(Op::kRename);
  const At from(parent), to(newparent);
  const long r =
      from && to ? ::syscall(SYS_renameat2, from.fd(), name, to.fd(), newname, flags) : -1;
  fuse_reply_err(req, r == 0 ? 0 : errno);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  roundTrip(Op::kOpen);
  const int flags = (fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC;
  const At at(ino);
  const int fd = at ? ::open(procPath(at.fd()).c_str(), flags) : -1;
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->keep_cache = 0;
  fi->direct_io = gOpt.directIo ? 1 : 0;
  struct stat st {};
  if (gOpt.failSize >= 0 && ::fstat(fd, &st) == 0 && st.st_size == gOpt.failSize) {
    std::lock_guard lock(gFailingLock);
    gFailing.insert(fd);
    fi->direct_io = 1;  // each read reaches here, none is served from the page cache
  }
  fuse_reply_open(req, fi);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  roundTrip(Op::kCreate);
  const int flags = (fi->flags & ~O_NOFOLLOW) | O_CREAT | O_CLOEXEC;
  const At dir(parent);
  const int fd = dir ? ::openat(dir.fd(), name, flags, mode) : -1;
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param e;
  const int err = lookupEntry(parent, name, &e);
  if (err != 0) {
    ::close(fd);
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = static_cast<std::uint64_t>(fd);
  fi->keep_cache = 0;
  fi->direct_io = gOpt.directIo ? 1 : 0;
  fuse_reply_create(req, &e, fi);
}

void opRead(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  roundTrip(Op::kRead);
  if (gOpt.failSize >= 0) {
    std::lock_guard lock(gFailingLock);
    if (gFailing.count(static_cast<int>(fi->fh)) != 0) {
      fuse_reply_err(req, EIO);
      return;
    }
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = static_cast<int>(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  roundTrip(Op::kWrite);
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = off;
  const ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (n < 0) {
    fuse_reply_err(req, static_cast<int>(-n));
  } else {
    fuse_reply_write(req, static_cast<std::size_t>(n));
  }
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  roundTrip(Op::kFlush);
  fuse_reply_err(req, 0);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  roundTrip(Op::kRelease);
  if (gOpt.failSize >= 0) {
    std::lock_guard lock(gFailingLock);
    gFailing.erase(static_cast<int>(fi->fh));
  }
  ::close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  roundTrip(Op::kFsync);
  const int fd = static_cast<int>(fi->fh);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

// A folder being listed: the offset the kernel last asked for and an entry read but not yet
// sent, when the kernel's buffer was full.
struct Folder {
  DIR* dp = nullptr;
  off_t offset = 0;
  dirent* pending = nullptr;
};

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  roundTrip(Op::kOpendir);
  const At at(ino);
  const int fd = at ? ::openat(at.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dp == nullptr) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(new Folder{dp, 0, nullptr}));
  fuse_reply_open(req, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t, std::size_t size, off_t off, fuse_file_info* fi) {
  roundTrip(Op::kReaddir);
  Folder& d = *reinterpret_cast<Folder*>(static_cast<std::uintptr_t>(fi->fh));
  if (off != d.offset) {
    ::seekdir(d.dp, off);
    d.pending = nullptr;
    d.offset = off;
  }
  std::vector<char> buf(size);
  std::size_t used = 0;
  int err = 0;
  for (;;) {
    if (d.pending == nullptr) {
      errno = 0;
      d.pending = ::readdir(d.dp);
      if (d.pending == nullptr) {
        err = errno;
        break;
      }
    }
    struct stat st {};
    st.st_ino = d.pending->d_ino;
    st.st_mode = static_cast<mode_t>(d.pending->d_type) << 12;
    const off_t next = d.pending->d_off;
    const std::size_t n =
        fuse_add_direntry(req, buf.data() + used, size - used, d.pending->d_name, &st, next);
    if (n > size - used) break;
    used += n;
    d.pending = nullptr;
    d.offset = next;
  }
  if (err != 0 && used == 0) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_buf(req, buf.data(), used);
  }
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  roundTrip(Op::kReleasedir);
  Folder* d = reinterpret_cast<Folder*>(static_cast<std::uintptr_t>(fi->fh));
  ::closedir(d->dp);
  delete d;
  fuse_reply_err(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  roundTrip(Op::kFsyncdir);
  const int fd = ::dirfd(reinterpret_cast<Folder*>(static_cast<std::uintptr_t>(fi->fh))->dp);
  fuse_reply_err(req, (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : errno);
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
  roundTrip(Op::kStatfs);
  struct statvfs sv {};
  const At at(ino);
  if (!at || ::fstatvfs(at.fd(), &sv) != 0) {
    fuse_reply_err(req, errno);
  } else {
    fuse_reply_statfs(req, &sv);
  }
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: slowfs SOURCE MOUNTPOINT [--delay-ms MS] [--threads N] [--timeout S]\n"
               "              [--direct-io] [--stats FILE] [--fail-reads-of-size BYTES]\n"
               "              [-o MOUNT_OPTIONS] [-d]\n");
  std::exit(64);
}

double number(const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= 0) || !std::isfinite(v)) usage();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::string mountOptions = "fsname=slowfs,subtype=slowfs";
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--delay-ms" && hasValue) {
      const double ms = number(argv[++i]);
      const auto ns = static_cast<long long>(ms * 1e6);
      gOpt.delay =
          timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    } else if (a == "--threads" && hasValue) {
      gOpt.threads = std::max(1U, static_cast<unsigned>(number(argv[++i])));
    } else if (a == "--timeout" && hasValue) {
      gOpt.timeout = number(argv[++i]);
    } else if (a == "--stats" && hasValue) {
      gOpt.stats = argv[++i];
    } else if (a == "--fail-reads-of-size" && hasValue) {
      gOpt.failSize = static_cast<long long>(number(argv[++i]));
    } else if (a == "--direct-io") {
      gOpt.directIo = true;
    } else if (a == "-o" && hasValue) {
      mountOptions += ",";
      mountOptions += argv[++i];
    } else if (a == "-d") {
      debug = true;
    } else if (!a.empty() && a[0] == '-') {
      usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) usage();
  if (!gOpt.stats.empty()) {
    // Before any other thread starts, so that all of them inherit the mask.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::thread(reportStats, gOpt.stats).detach();
  }

  // Every file open through the mount is open here too.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Modes arrive with the caller's umask already applied.
  ::umask(0);

  gRootFd = ::open(positional[0].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (gRootFd < 0) {
    std::fprintf(stderr, "slowfs: %s: %s\n", positional[0].c_str(), std::strerror(errno));
    return 1;
  }

  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readlink = opReadlink;
  ops.mkdir = opMkdir;
  ops.symlink = opSymlink;
  ops.link = opLink;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write_buf = opWriteBuf;
  ops.flush = opFlush;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.statfs = opStatfs;

  std::vector<std::string> words = {argv[0], "-o", mountOptions};
  if (debug) words.emplace_back("-d");
  std::vector<char*> fargv;
  for (auto& w : words) fargv.push_back(w.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fargv.size()), fargv.data());

  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) return 1;
  int status = 1;
  if (fuse_set_signal_handlers(se) == 0) {
    if (fuse_session_mount(se, positional[1].c_str()) == 0) {
      fuse_loop_config* cfg = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(cfg, gOpt.threads);
      fuse_loop_cfg_set_idle_threads(cfg, gOpt.threads);
      fuse_loop_cfg_set_clone_fd(cfg, 1);
      status = fuse_session_loop_mt(se, cfg) < 0 ? 1 : 0;
      fuse_loop_cfg_destroy(cfg);
      fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
  }
  fuse_session_destroy(se);
  return status;
}
