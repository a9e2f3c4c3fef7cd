// Runs a command and prints its wall time, CPU times and peak resident memory:
//   measure [-C DIR] COMMAND ARGS...  ->  "wall_s user_s sys_s peak_kib"
// A small parent matters for the memory figure: the kernel carries the peak of the process
// that forked across exec, so a large launcher (a Python interpreter) would be counted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  int first = 1;
  const char* dir = nullptr;
  if (argc > 3 && std::strcmp(argv[1], "-C") == 0) {
    dir = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: measure [-C DIR] COMMAND ARGS...\n");
    return 64;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (dir != nullptr && chdir(dir) != 0) _exit(126);
    execvp(argv[first], argv + first);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 70;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::printf("%.6f %.6f %.6f %ld\n", wall.count(), seconds(usage.ru_utime),
              seconds(usage.ru_stime), usage.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
