// The file-system floor of a run over many small files: list the folder (with -r every folder
// below it, never a checksums256), then open and read every regular file on one thread per
// processor, and with --write create and write a 64-byte checksums256/NAME.checksum for each
// (the sweep's own work), or with --read open and read it (the checking program's), hashing
// nothing:  openfloor [-r] [--write | --read]   (run in the folder).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> gFiles;  // paths, '/' between folders

void list(const std::string& folder, bool recursive) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (d == nullptr) std::exit(1);
  std::vector<std::string> below;
  while (const dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    const std::string path = folder.empty() ? n : folder + "/" + n;
    if (e->d_type == DT_REG) {
      gFiles.push_back(path);
    } else if (e->d_type == DT_DIR && recursive && std::strcmp(n, "checksums256") != 0) {
      below.push_back(path);
    }
  }
  ::closedir(d);
  for (const auto& b : below) list(b, recursive);
}

std::string checksumOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return folder + "checksums256/" + path.substr(slash + 1) + ".checksum";
}

}  // namespace

int main(int argc, char** argv) {
  bool recursive = false, write = false, read = false;
  for (int i = 1; i < argc; ++i) {
    recursive |= std::strcmp(argv[i], "-r") == 0;
    write |= std::strcmp(argv[i], "--write") == 0;
    read |= std::strcmp(argv[i], "--read") == 0;
  }
  if (write) ::mkdir("checksums256", 0755);
  list("", recursive);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      char buffer[64 << 10];
      for (std::size_t i; (i = next++) < gFiles.size();) {
        const int fd = ::open(gFiles[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::exit(1);
        struct stat st {};
        ::fstat(fd, &st);
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
        if (!write && !read) continue;
        const std::string sum = checksumOf(gFiles[i]);
        const int s = write ? ::open(sum.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                            : ::open(sum.c_str(), O_RDONLY | O_CLOEXEC);
        if (s < 0) continue;  // a folder that was never swept
        if (write) {
          if (::write(s, buffer, 64) != 64) std::exit(1);
        } else {
          if (::read(s, buffer, 66) < 0) std::exit(1);
        }
        ::close(s);
      }
    });
  for (auto& t : pool) t.join();
  return 0;
}
