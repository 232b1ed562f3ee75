// bench-peak OUT PROGRAM [ARGS...]: runs PROGRAM, writes its peak RSS in KiB (wait4's
// ru_maxrss) and its user and system CPU seconds to OUT, and exits with its status. A small launcher, because the peak a
// child reports includes the size of the process it was started from: from Python it
// would be Python's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: bench-peak OUT PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    std::perror("bench-peak: fork");
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "bench-peak: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("bench-peak: wait4");
      return 127;
    }
  }
  FILE* out = std::fopen(argv[1], "w");
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  if (!out ||
      std::fprintf(out, "%ld %.6f %.6f\n", usage.ru_maxrss, seconds(usage.ru_utime), seconds(usage.ru_stime)) < 0 ||
      std::fclose(out) != 0) {
    std::perror("bench-peak: writing the peak");
    return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
