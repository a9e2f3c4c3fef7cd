// The file-system floor of a run over many small files: list the folder (with -r every folder
// below it, never a checksums256), then open and read every regular file on one thread per
// processor, and with --write create and write a 64-byte checksums256/NAME.checksum for each
// (the sweep's own work), or with --read open and read it (the checking program's), hashing
// nothing:  openfloor [-r] [--write | --read] [--threads N]   (run in the folder).
// --threads N keeps N files in work at once instead: on a file system where every operation
// waits a round trip (a network share), what bounds the time is how many are in flight, not
// the processors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The work left: folders still to list (taken first, so that every thread soon has files) and
// files still to open. With --threads the folders below the first are listed by the pool as
// well, and files are handed out as each folder's entries come in: where each listing waits
// round trips, a listing done alone before any file is opened would make the floor the slower.
// Without it every folder is listed on the main thread before any file is opened, as the
// floors measured before were.
std::mutex gLock;
std::condition_variable gWake;
std::deque<std::string> gFolders;
std::deque<std::string> gFiles;  // paths, '/' between folders
unsigned gBusy = 0;              // threads at work on something taken from the queues

void push(std::deque<std::string>& queue, std::string path) {
  {
    std::lock_guard lock(gLock);
    queue.push_back(std::move(path));
  }
  gWake.notify_one();
}

void list(const std::string& folder, bool recursive, bool below) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) std::exit(1);
  std::vector<std::string> sub;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    const std::string path = folder.empty() ? n : folder + "/" + n;
    if (e->d_type == DT_REG) {
      push(gFiles, path);
    } else if (e->d_type == DT_DIR && recursive && std::strcmp(n, "checksums256") != 0) {
      if (below) {
        sub.push_back(path);
      } else {
        push(gFolders, path);
      }
    }
  }
  ::closedir(d);
  for (const auto& b : sub) list(b, recursive, below);
}

std::string checksumOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + "checksums256/" + path.substr(slash + 1) + ".checksum";
}

void readFile(const std::string& path, bool write, bool read, char* buffer, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::exit(1);
  struct stat st {};
  ::fstat(fd, &st);
  while (::read(fd, buffer, size) > 0) {
  }
  ::close(fd);
  if (!write && !read) return;
  const std::string sum = checksumOf(path);
  const int s = write ? ::open(sum.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                      : ::open(sum.c_str(), O_RDONLY | O_CLOEXEC);
  if (s < 0) return;  // a folder that was never swept
  if (write) {
    if (::write(s, buffer, 64) != 64) std::exit(1);
  } else {
    if (::read(s, buffer, 66) < 0) std::exit(1);
  }
  ::close(s);
}

}  // namespace

int main(int argc, char** argv) {
  bool recursive = false, write = false, read = false, pooledListing = false;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    recursive |= std::strcmp(argv[i], "-r") == 0;
    write |= std::strcmp(argv[i], "--write") == 0;
    read |= std::strcmp(argv[i], "--read") == 0;
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
      pooledListing = true;
    }
  }
  if (write) ::mkdir("checksums256", 0755);
  if (pooledListing) {
    gFolders.push_back("");
  } else {
    list("", recursive, true);
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      char buffer[64 << 10];
      std::unique_lock lock(gLock);
      for (;;) {
        gWake.wait(lock, [] { return !gFolders.empty() || !gFiles.empty() || gBusy == 0; });
        if (gFolders.empty() && gFiles.empty()) break;  // nothing left, and nobody listing
        const bool folder = !gFolders.empty();
        auto& queue = folder ? gFolders : gFiles;
        const std::string path = std::move(queue.front());
        queue.pop_front();
        ++gBusy;
        lock.unlock();
        if (folder) {
          list(path, recursive, false);
        } else {
          readFile(path, write, read, buffer, sizeof buffer);
        }
        lock.lock();
        if (--gBusy == 0 && gFolders.empty() && gFiles.empty()) gWake.notify_all();
      }
      gWake.notify_all();
    });
  for (auto& t : pool) t.join();
  return 0;
}
