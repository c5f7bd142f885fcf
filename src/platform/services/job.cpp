#include "platform/services/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/syserror.h"
#include "platform/process.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qm::platform {

namespace {

// The keeper, between fork and its end: async-signal-safe calls only. It leads the job's
// process group and waits for the pipe to close.
[[noreturn]] void keep(int watch) {
  setpgid(0, 0);
  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);  // signals meant for the owner's group are not for it
  int fd = fcntl(watch, F_DUPFD, 3);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  if (fd != 3) {
    dup2(fd, 3);
  }
  syscall(SYS_close_range, 4U, ~0U, 0);
  char c;
  for (;;) {
    ssize_t n = read(3, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  kill(0, SIGKILL);  // the whole group, the keeper last of all
  _exit(0);
}

}  // namespace

Result<std::unique_ptr<Job>> Job::New() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  pid_t pid = fork();
  if (pid == 0) keep(p[0]);
  int code = errno;
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return SysError("fork", "", code);
  }
  // Also here, so that the group exists before the first Assign whatever runs first.
  setpgid(pid, pid);
  std::unique_ptr<Job> j(new Job());
  j->group_ = pid;
  j->hold_ = p[1];
  j->keeperFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (j->keeperFd_ < 0) {
    code = errno;
    j->Close();
    ::kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    return SysError("pidfd_open", "", code);
  }
  fcntl(j->keeperFd_, F_SETFD, FD_CLOEXEC);
  return j;
}

Job::~Job() { Close(); }

std::string Job::MemberVariable() const { return std::string(kJobVariable) + "=" + std::to_string(group_); }

void WaitForJobEnd() {
  pid_t keeper = 0;
  if (const char* v = std::getenv(kJobVariable)) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 1) keeper = static_cast<pid_t>(n);
  }
  ::unsetenv(kJobVariable);  // for this process only, not for what it starts
  // Only the job this process is in counts: an inherited name of another is no job.
  if (keeper == 0 || ::getpgrp() != keeper) {
    for (;;) ::pause();
  }
  // While this process is in its group, the keeper's number is not given to another process.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, keeper, 0));
  if (fd < 0) return;  // gone already
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  close(fd);
}

Error Job::Assign(Process& p) {
  if (hold_ < 0) return Error::WithValue(Errno{EBADF}, "job: it is closed");
  if (setpgid(p.Pid(), group_) != 0) return SysError("job: assign", "", errno);
  return {};
}

void Job::Close() {
  if (hold_ >= 0) {
    close(hold_);
    hold_ = -1;
  }
  if (keeperFd_ >= 0) {
    // The keeper ends right after its kill; waiting for it keeps no zombie behind.
    pollfd pf{keeperFd_, POLLIN, 0};
    if (poll(&pf, 1, 5000) > 0) {
      siginfo_t info{};
      waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeperFd_), &info, WEXITED);
    }
    close(keeperFd_);
    keeperFd_ = -1;
  }
}

}  // namespace qm::platform
