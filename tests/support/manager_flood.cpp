#include "support/manager_flood.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qm::test {

namespace {

constexpr size_t kMostHeld = 4000;

struct Counts {
  long mostHandles = 0;
  long connections = 0;
};

// One flooding process, between fork and _exit; it talks to the manager with plain packets.
[[noreturn]] void flood(const sockaddr_un& addr, const std::string& open, int stop, int result) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  static const char hello[] = R"({"op":"connect","access":1})";
  auto dial = [&](bool wait) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return fd;
  };
  // The next reply on `fd`, or nothing once the manager closed it or a second passed.
  auto answer = [](int fd, char* buf, size_t size) -> ssize_t {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return -1;
    return recv(fd, buf, size, 0);
  };

  Counts n;
  std::vector<int> held;
  std::vector<pollfd> watch;
  int hog = -1;
  long handles = 0;
  char buf[4096];
  // The handle hog first, before the held connections take this user's whole share.
  auto hogAgain = [&] {
    hog = dial(true);
    handles = 0;
    ssize_t got = hog >= 0 ? answer(hog, buf, sizeof buf - 1) : -1;
    if (got > 0) buf[got] = '\0';
    if (hog >= 0 && (got <= 0 || !std::strstr(buf, "\"ok\""))) {
      close(hog);
      hog = -1;
    }
  };
  hogAgain();
  for (;;) {
    pollfd s{stop, POLLIN, 0};
    if (poll(&s, 1, 0) > 0) break;
    for (int i = 0; i < 64 && held.size() < kMostHeld; ++i) {
      int fd = dial(false);
      if (fd < 0) break;
      held.push_back(fd);
      ++n.connections;
    }
    // Those the manager closed (turned away or idle) make room for new ones.
    watch.clear();
    for (int fd : held) watch.push_back({fd, 0, 0});
    if (poll(watch.data(), watch.size(), 0) > 0) {
      held.clear();
      for (const auto& p : watch) {
        if (p.revents & (POLLHUP | POLLERR)) {
          close(p.fd);
        } else {
          held.push_back(p.fd);
        }
      }
    }
    if (hog < 0) {
      hogAgain();
      continue;
    }
    for (int i = 0; i < 100; ++i) {
      ssize_t got = -1;
      if (send(hog, open.data(), open.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(open.size())) {
        got = answer(hog, buf, sizeof buf - 1);
      }
      if (got <= 0) {
        close(hog);
        hog = -1;
        break;
      }
      buf[got] = '\0';
      if (std::strstr(buf, "\"handle\"")) n.mostHandles = std::max(n.mostHandles, ++handles);
    }
  }
  (void)!write(result, &n, sizeof n);
  _exit(0);
}

}  // namespace

ManagerFlood::ManagerFlood(const TestUser& user, const std::string& socketPath, const std::string& service,
                           int processes) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const std::string open = R"({"op":"open","name":")" + service + R"(","access":4})";
  int stop[2];
  if (pipe2(stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  stop_ = stop[1];
  for (int i = 0; i < processes; ++i) {
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      close(stop[1]);
      close(result[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
          setresuid(user.uid, user.uid, user.uid) != 0) {
        _exit(125);
      }
      flood(addr, open, stop[0], result[1]);
    }
    close(result[1]);
    pids_.push_back(pid);
    results_.push_back(result[0]);
  }
  close(stop[0]);
}

ManagerFlood::~ManagerFlood() { Stop(); }

void ManagerFlood::Stop() {
  if (stop_ < 0) return;
  close(stop_);
  stop_ = -1;
  for (size_t i = 0; i < pids_.size(); ++i) {
    Counts n;
    if (read(results_[i], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
      mostHandles_ = std::max(mostHandles_, n.mostHandles);
      connections_ += n.connections;
    }
    close(results_[i]);
    int st = 0;
    while (waitpid(pids_[i], &st, 0) < 0 && errno == EINTR) {
    }
  }
  pids_.clear();
  results_.clear();
}

}  // namespace qm::test
