// measure_child PROGRAM [ARGS...]: runs the program as a child of this small process and writes
// the most memory that child held (KiB, as the kernel counts it) to descriptor 3; its exit is
// the program's (128 + the signal when killed, 125 when it could not be run). A child forked
// straight from a test counts the test's own resident memory as its peak.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 125;
  pid_t pid = fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    close(3);
    execv(argv[1], argv + 1);
    _exit(127);
  }
  rusage ru{};
  int st = 0;
  while (wait4(pid, &st, 0, &ru) < 0) {
    if (errno != EINTR) return 125;
  }
  dprintf(3, "%ld\n", ru.ru_maxrss);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
