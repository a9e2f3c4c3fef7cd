// The read floor of a folder: every regular file in it read whole by THREADS threads at once,
// nothing hashed, in pieces of PIECE bytes (1 MiB if not given). With the page cache dropped
// first, it tells what the device can deliver to many concurrent readers; with the files
// cached and the sweep's pieces, what the copies out of the page cache cost alone:
//   parread THREADS [PIECE]  (run in the folder).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 64;
  const std::size_t piece = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::size_t{1} << 20;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(".")) {
    while (const dirent* e = ::readdir(d)) {
      struct stat st {};
      if (::stat(e->d_name, &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      const std::unique_ptr<char[]> buffer(new char[piece]);
      for (std::size_t i; (i = next++) < names.size();) {
        const int fd = ::open(names[i].c_str(), O_RDONLY);
        if (fd < 0) std::exit(1);
        while (::read(fd, buffer.get(), piece) > 0) {
        }
        ::close(fd);
      }
    });
  for (auto& t : pool) t.join();
  return 0;
}
