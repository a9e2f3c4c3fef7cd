// POSIX side of the platform layer: the process itself, its arguments, standard streams,
// processors and descriptor limit.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/descriptors.hpp"
#include "platform/faults.hpp"
#include "platform/native_posix.hpp"
#include "platform/platform.hpp"

namespace plat {

using namespace native;

std::string errorText(std::error_code code) { return code.message(); }

void writeErrorAndExit(std::string_view text, int status) {
  writeError(text);
  ::_exit(status);
}

unsigned processorCount() {
  if (const unsigned n = faults::processors()) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

std::vector<std::string> arguments(int argc, char** argv) {
  return {argv + std::min(argc, 1), argv + argc};
}

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// The whole text, or the error that stopped it.
Failure writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = restarting([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return fail("write", errno);
    if (n == 0) return fail("write", EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Failure writeOutput(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

void writeError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

namespace fds {

namespace {

// The most descriptors Linux lets a process have (fs.nr_open), whatever the hard limit says:
// RLIM_INFINITY among them. 0 where it cannot be read.
rlim_t systemCap() {
  const int f = ::open("/proc/sys/fs/nr_open", O_RDONLY | O_CLOEXEC);
  if (f < 0) return 0;
  char text[32] = {};
  const ssize_t n = ::read(f, text, sizeof text - 1);
  ::close(f);
  return n > 0 ? static_cast<rlim_t>(std::strtoull(text, nullptr, 10)) : 0;
}

// Descriptors open now: the entries of /proc/self/fd less the one that lists them, else every
// number below the limit (up to a few thousand) that names one.
std::size_t openNow(std::size_t limit) {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    std::size_t n = 0;
    while (const dirent* de = ::readdir(d))
      if (de->d_name[0] != '.') ++n;
    ::closedir(d);
    return n > 0 ? n - 1 : 0;
  }
  std::size_t n = 0;
  for (int f = 0; f < static_cast<int>(std::min<std::size_t>(limit, 4096)); ++f)
    if (::fcntl(f, F_GETFD) != -1) ++n;
  return n;
}

// The kernel grows a process's table of descriptors as higher numbers are taken, and once
// the process has threads each growth waits for an RCU grace period, every other open of the
// process waiting behind it: at 15 processors a run's few growths cost it a third of its time
// (a 70 ms sweep took 100 ms). Grown once here, while the process has one thread, to what a run
// holds (4,096 at most: 32 KiB), the table does not grow during the run.
void growTable(std::size_t limit) {
  constexpr std::size_t kMost = 4096, kFirst = 64;  // the kernel's table starts at 64
  const std::size_t highest = std::min(limit, kMost) - 1;
  if (highest < kFirst) return;
  const int d = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (d < 0) return;
  const int high = ::fcntl(d, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (high >= 0) ::close(high);
  ::close(d);
}

}  // namespace

Budget measure(bool raise) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = rl.rlim_max = 1024;
  if (raise && rl.rlim_cur < rl.rlim_max) {
    rlim_t want = rl.rlim_max;
    if (const rlim_t cap = systemCap(); cap > 0 && (want == RLIM_INFINITY || want > cap))
      want = cap;
    // A system may cap below the hard limit without saying where (macOS: OPEN_MAX): halfway
    // down toward the soft limit each time it refuses, keeping the soft one if it accepts none.
    for (rlim_t low = rl.rlim_cur; want > low; want = low + (want - low) / 2) {
      const rlimit next{want, rl.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &next) == 0) break;
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  Budget b;
  constexpr rlim_t kMost = rlim_t{1} << 30;
  b.limit =
      static_cast<std::size_t>(rl.rlim_cur == RLIM_INFINITY ? kMost : std::min(rl.rlim_cur, kMost));
  b.taken = openNow(b.limit);
  if (raise) growTable(b.limit);
  return b;
}

bool exhausted(const Failure& failure) {
  return failure && failure.code.category() == std::system_category() &&
         (failure.code.value() == EMFILE || failure.code.value() == ENFILE);
}

}  // namespace fds

bool isTerminal(Stream stream) {
  return ::isatty(stream == Stream::output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

}  // namespace plat
