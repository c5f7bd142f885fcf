#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/buildinfo.h"
#include "base/format.h"
#include "base/syserror.h"
#include "base/thread.h"
#include "platform/folders.h"
#include "platform/time_scale.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace qm::platform {

namespace {

// What the child reports through its exec pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // kStageCreds or kStageExec
  int code;   // errno
};
constexpr int kStageCreds = 1;
constexpr int kStageExec = 2;
constexpr int kStageFds = 3;

// Everything the child needs, made before the fork: the child only reads it.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const int* src = nullptr;  // descriptors that become 0, 1, 2, 3, ...
  int count = 0;
  int execWrite = -1;  // becomes `count`, closed by a successful exec
  int resumeRead = -1;  // becomes `count + 1` when the child starts suspended
  int programFd = -1;   // becomes `count + 2` when the program is run from a descriptor
  bool creds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  size_t ngroups = 0;
  bool newSession = false;
  const char* dir = nullptr;
};

void report(int fd, int stage, int code) {
  ChildFailure f{stage, code};
  (void)!write(fd, &f, sizeof f);
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const ChildPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  if (p.newSession) setsid();

  // Every descriptor is first copied above the target slots, so that no target overwrites a
  // source that is still to be moved; then the copies go into place and all else is closed.
  const int slots = p.count + 3;
  int moved[64];
  int execSlot = p.count, resumeSlot = p.count + 1, programSlot = p.count + 2;
  for (int i = 0; i < p.count; ++i) {
    moved[i] = fcntl(p.src[i], F_DUPFD_CLOEXEC, slots);
    if (moved[i] < 0) {
      report(p.execWrite, kStageFds, errno);
      _exit(127);
    }
  }
  int execTmp = fcntl(p.execWrite, F_DUPFD_CLOEXEC, slots);
  int resumeTmp = p.resumeRead >= 0 ? fcntl(p.resumeRead, F_DUPFD_CLOEXEC, slots) : -1;
  int programTmp = p.programFd >= 0 ? fcntl(p.programFd, F_DUPFD_CLOEXEC, slots) : -1;
  for (int i = 0; i < p.count; ++i) dup2(moved[i], i);
  dup2(execTmp, execSlot);
  fcntl(execSlot, F_SETFD, FD_CLOEXEC);
  if (resumeTmp >= 0) {
    dup2(resumeTmp, resumeSlot);
    fcntl(resumeSlot, F_SETFD, FD_CLOEXEC);
  }
  if (programTmp >= 0) {
    dup2(programTmp, programSlot);
    fcntl(programSlot, F_SETFD, FD_CLOEXEC);
  }
  syscall(SYS_close_range, static_cast<unsigned>(slots), ~0U, 0);
  if (resumeTmp < 0) close(resumeSlot);
  if (programTmp < 0) close(programSlot);

  if (p.dir && chdir(p.dir) != 0) {
    report(execSlot, kStageExec, errno);
    _exit(127);
  }
  if (p.creds) {
    // Groups and gid first: once the uid is not 0 they can no longer be changed.
    if (syscall(SYS_setgroups, p.ngroups, p.groups) != 0 || syscall(SYS_setresgid, p.gid, p.gid, p.gid) != 0 ||
        syscall(SYS_setresuid, p.uid, p.uid, p.uid) != 0) {
      report(execSlot, kStageCreds, errno);
      _exit(127);
    }
  }
  if (resumeTmp >= 0) {
    char c;
    ssize_t n;
    do {
      n = read(resumeSlot, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);  // the starter went away without letting it run
  }
  if (programTmp >= 0) {
    syscall(SYS_execveat, programSlot, "", p.argv, p.envp, AT_EMPTY_PATH);
  } else {
    execve(p.path, p.argv, p.envp);
  }
  report(execSlot, kStageExec, errno);
  _exit(127);
}

bool hasName(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

// The child's environment: the given one (or ours), with the token's session and this system's
// redirects put in.
std::vector<std::string> childEnvironment(const SpawnOptions& o) {
  std::vector<std::string> env;
  if (o.env) {
    env = *o.env;
  } else {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  std::vector<std::pair<std::string, std::string>> set;
  if (o.token) {
    set.emplace_back("XDG_SESSION_ID", o.token->session == kNoSession ? "" : std::to_string(o.token->session));
    set.emplace_back("DISPLAY", o.token->display);
  }
  // The tests' redirects, where they are built in (elsewhere they mean nothing, and go).
  for (const char* name : {kRootVariable, kTimeScaleVariable}) {
    const char* v = build::kTestHooks ? std::getenv(name) : nullptr;
    set.emplace_back(name, v ? v : "");
  }
  for (const auto& [name, value] : set) {
    std::erase_if(env, [&, &n = name](const std::string& e) { return hasName(e, n); });
    if (!value.empty()) env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

int pollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? p.revents : 0;
}

int millisUntil(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, INT_MAX));
}

Error childError(const ChildFailure& f, const std::string& program) {
  if (f.stage == kStageCreds) return SysError("start as another user", program, f.code);
  return SysError("exec", program, f.code);
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Error::New("process: no program to run");
  if (o.pass.size() > 32) return Error::New("process: too many descriptors to hand on");
  std::vector<std::string> argv = o.argv;
  std::vector<std::string> env = childEnvironment(o);
  std::vector<char*> argvp = pointers(argv), envp = pointers(env);
  // The program must exist before anything starts, as it must where a process is made whole.
  if (o.programFd < 0 && access(argv[0].c_str(), X_OK) != 0) return SysError("exec", argv[0], errno);

  int null = -1;
  if (o.stdinFd < 0 || o.stdoutFd < 0 || o.stderrFd < 0) {
    null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return SysError("open", "/dev/null", errno);
  }
  std::vector<int> src = {o.stdinFd < 0 ? null : o.stdinFd, o.stdoutFd < 0 ? null : o.stdoutFd,
                          o.stderrFd < 0 ? null : o.stderrFd};
  src.insert(src.end(), o.pass.begin(), o.pass.end());
  std::vector<gid_t> groups;
  if (o.token) groups = o.token->groups;

  int execPipe[2], resumePipe[2] = {-1, -1};
  if (pipe2(execPipe, O_CLOEXEC) != 0) {
    int code = errno;
    if (null >= 0) close(null);
    return SysError("pipe", "", code);
  }
  // A socket, so that letting a child run that has already given up raises no SIGPIPE here.
  if (o.suspended && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, resumePipe) != 0) {
    int code = errno;
    close(execPipe[0]);
    close(execPipe[1]);
    if (null >= 0) close(null);
    return SysError("pipe", "", code);
  }

  ChildPlan plan;
  plan.path = argv[0].c_str();
  plan.argv = argvp.data();
  plan.envp = envp.data();
  plan.src = src.data();
  plan.count = static_cast<int>(src.size());
  plan.execWrite = execPipe[1];
  plan.resumeRead = resumePipe[0];
  plan.programFd = o.programFd;
  plan.creds = o.token.has_value();
  if (o.token) {
    plan.uid = o.token->uid;
    plan.gid = o.token->gid;
    plan.groups = groups.data();
    plan.ngroups = groups.size();
  }
  plan.newSession = o.newSession;
  plan.dir = o.dir.empty() ? nullptr : o.dir.c_str();

  pid_t pid = fork();
  if (pid == 0) runChild(plan);
  int forkErr = errno;
  close(execPipe[1]);
  if (resumePipe[0] >= 0) close(resumePipe[0]);
  if (null >= 0) close(null);
  if (pid < 0) {
    close(execPipe[0]);
    if (resumePipe[1] >= 0) close(resumePipe[1]);
    return SysError("fork", "", forkErr);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->program_ = argv[0];
  p->execFd_ = execPipe[0];
  p->resumeFd_ = resumePipe[1];
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ < 0) {
    int code = errno;
    ::kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    p->pid_ = -1;
    return SysError("pidfd_open", "", code);
  }
  fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);
  if (!o.suspended) {
    if (Error e = p->Resume()) return e;
  }
  return p;
}

Process::~Process() {
  if (resumeFd_ >= 0) close(resumeFd_);  // a suspended child ends without running anything
  if (execFd_ >= 0) close(execFd_);
  // An ended child is reaped here; one that still runs is left to run, like a closed handle.
  if (pidfd_ >= 0 && !status_ && (pollOne(pidfd_, POLLIN, 0) & POLLIN)) reap();
  if (pidfd_ >= 0) close(pidfd_);
}

Error Process::Resume() {
  if (resumeFd_ >= 0) {
    char go = 1;
    (void)!send(resumeFd_, &go, 1, MSG_NOSIGNAL);
    close(resumeFd_);
    resumeFd_ = -1;
  }
  if (execFd_ < 0) return {};
  // The pipe closes when exec succeeds; a record in it tells why the program did not run.
  ChildFailure f{};
  ssize_t n;
  do {
    n = read(execFd_, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  close(execFd_);
  execFd_ = -1;
  if (n != static_cast<ssize_t>(sizeof f)) return {};
  Wait();
  return childError(f, program_);
}

void Process::reap() {
  siginfo_t info{};
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) == 0) {
    status_ = decode(info);
  } else if (errno == ECHILD) {
    status_ = -1;  // not ours to wait for (reaped elsewhere): it has ended all the same
  }
}

bool Process::Alive() {
  if (status_ || pidfd_ < 0) return false;
  if (!(pollOne(pidfd_, POLLIN, 0) & POLLIN)) return true;
  reap();
  return false;
}

void Process::Kill() {
  if (status_ || pidfd_ < 0) return;
  syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

std::optional<int> Process::Wait(TimePoint deadline) {
  if (status_ || pidfd_ < 0) return status_;
  for (;;) {
    int ms = millisUntil(deadline);
    if (pollOne(pidfd_, POLLIN, ms) & POLLIN) {
      reap();
      return status_;
    }
    if (ms == 0 || SteadyClock::now() >= deadline) return std::nullopt;
  }
}

Result<Collected> RunCollected(SpawnOptions opts, const std::string& input, TimePoint deadline, bool merge,
                               size_t maxOutput) {
  // Standard input is a socket so that writing to a program that stopped reading fails with
  // an error instead of a SIGPIPE for the whole process.
  int in[2], out[2], err[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return SysError("socketpair", "", errno);
  if (pipe2(out, O_CLOEXEC) != 0 || (!merge && pipe2(err, O_CLOEXEC) != 0)) {
    int code = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    return SysError("pipe", "", code);
  }
  shutdown(in[0], SHUT_WR);
  opts.stdinFd = in[0];
  opts.stdoutFd = out[1];
  opts.stderrFd = merge ? out[1] : err[1];
  auto spawned = Process::Spawn(opts);
  close(in[0]);
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (!spawned.ok()) {
    for (int fd : {in[1], out[0], err[0]}) {
      if (fd >= 0) close(fd);
    }
    return spawned.error();
  }
  std::unique_ptr<Process> p = std::move(*spawned);

  Collected c;
  size_t written = 0;
  int inFd = in[1];
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
  Error failure;
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int ms = millisUntil(deadline);
    if (ms == 0) {
      failure = Errorf("%s did not finish in time: %w", opts.argv[0], ErrDeadlineExceeded);
      break;
    }
    int n = poll(fds, 3, ms);
    if (n < 0 && errno != EINTR) {
      failure = SysError("poll", "", errno);
      break;
    }
    if (n <= 0) continue;
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = send(fds[2].fd, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? c.out : c.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
    if (c.out.size() + c.err.size() > maxOutput) {
      failure = Errorf("%s wrote more output than is read", opts.argv[0]);
      break;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (!failure) {
    if (auto st = p->Wait(deadline)) {
      c.status = *st;
      return c;
    }
    failure = Errorf("%s did not finish in time: %w", opts.argv[0], ErrDeadlineExceeded);
  }
  p->Kill();
  p->Wait(After(std::chrono::seconds(5)));
  return failure;
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return SysError("readlink", "/proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

std::string ExitText(int status) {
  if (status > 128 && status < 128 + NSIG) {
    int sig = status - 128;
    return Format("signal: %s", sig == SIGKILL ? "killed" : strsignal(sig));
  }
  return Format("exit status %d", status);
}

void ReapInBackground(std::unique_ptr<Process> p) {
  if (auto t = StartThread([p = std::shared_ptr<Process>(std::move(p))] { p->Wait(); }); t.ok()) t->detach();
}

}  // namespace qm::platform
