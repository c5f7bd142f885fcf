#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace qm::test {

namespace {

int decode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Reads both pipes into `out` and `err` until each has closed, or until `deadline`, when it
// gives false. Both are closed either way.
bool drainPipes(int outFd, int errFd, std::chrono::steady_clock::time_point deadline, std::string& out,
                std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  bool inTime = true;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      inTime = false;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  return inTime;
}

}  // namespace

Exec::Exec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) : argv_(argv) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : env) vars[k] = v;
  for (const auto& [k, v] : vars) env_.push_back(k + "=" + v);
  auto path = vars.find("PATH");
  path_ = argv_.empty() ? std::string() : find(argv_[0], path != vars.end() ? path->second : "/usr/bin:/bin");
  for (auto& a : argv_) argp_.push_back(a.data());
  argp_.push_back(nullptr);
  for (auto& e : env_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

void Exec::Run() const {
  if (!path_.empty()) execve(path_.c_str(), argp_.data(), envp_.data());
  _exit(127);
}

std::string Exec::find(const std::string& name, const std::string& path) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  size_t from = 0;
  for (;;) {
    size_t colon = path.find(':', from);
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) return "";
    from = colon + 1;
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input, std::chrono::seconds timeout) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const Exec exec(argv, env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec.Run();
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::thread feeder([fd = in[1], input] {
    WriteAll(fd, input);
    close(fd);
  });
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!drainPipes(out[0], err[0], deadline, r.out, r.err)) kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  feeder.join();
  r.status = decode(st);
  return r;
}

OrphanRun RunOrphaned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      std::chrono::seconds timeout) {
  int out[2], err[2], said[2];
  if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(said, O_CLOEXEC)) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const Exec exec(argv, env);
  pid_t mid = fork();
  if (mid == 0) {
    const pid_t parent = getpid();
    if (fork() == 0) {
      // Its pid first, then, once the parent is gone, whether the first process took it in.
      pid_t self = getpid();
      (void)!write(said[1], &self, sizeof self);
      while (getppid() == parent) sched_yield();
      const char adopted = getppid() == 1 ? 1 : 0;
      (void)!write(said[1], &adopted, 1);
      if (!adopted) _exit(0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      exec.Run();
    }
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  close(said[1]);
  int st = 0;
  waitpid(mid, &st, 0);
  OrphanRun r;
  pid_t orphan = -1;
  char adopted = 0;
  if (read(said[0], &orphan, sizeof orphan) != sizeof orphan || read(said[0], &adopted, 1) != 1) adopted = 0;
  close(said[0]);
  r.adopted = adopted != 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!drainPipes(out[0], err[0], deadline, r.out, r.err) && orphan > 0) kill(orphan, SIGKILL);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& logPath) {
  const Exec exec(argv, env);
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int null = ::open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (!logPath.empty()) {
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
    }
    exec.Run();
  }
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) Stop();
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int Child::Stop(int sig, std::chrono::milliseconds grace) {
  if (!Running()) return status_;
  kill(pid_, sig);
  if (Wait(grace) >= 0 || !Running()) return status_;
  kill(pid_, SIGKILL);
  Wait(std::chrono::milliseconds(5000));
  return status_;
}

bool ProcessEnded(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // no such process any more
  pollfd p{fd, POLLIN, 0};
  bool done = poll(&p, 1, 0) > 0;
  close(fd);
  return done;
}

int KillProcessesWithEnv(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  int killed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || std::stoi(pid) == getpid()) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    for (std::string var; std::getline(in, var, '\0');) {
      if (var != entry) continue;
      if (kill(std::stoi(pid), SIGKILL) == 0) killed++;
      break;
    }
  }
  return killed;
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/qm-test-XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) { return WaitForPort("127.0.0.1", port, timeout); }

bool WaitForPort(const std::string& address, int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BuiltProgram(const std::string& name) {
  const char* dir = getenv("QUILLOMAR_BINARY_DIR");
  return std::string(dir ? dir : QM_BINARY_DIR) + "/bin/" + name;
}

std::string SourceDir() {
  const char* dir = getenv("QUILLOMAR_SOURCE_DIR");
  return dir ? dir : QM_SOURCE_DIR;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // Without the signal ignored, the write past the limit would end the process.
  signalBefore_ = signal(SIGXFSZ, SIG_IGN);
  getrlimit(RLIMIT_FSIZE, &before_);
  rlimit now = before_;
  now.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &now) != 0) throw std::runtime_error("setrlimit");
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &before_);
  signal(SIGXFSZ, signalBefore_);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool WriteAll(int fd, std::string_view data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace qm::test
