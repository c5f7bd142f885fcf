#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace qm::test {

std::string StartXServer(Child* child, std::vector<std::string> argv, const std::string& logPath) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  // Only the write end goes to the server; the read end stays here.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& a : argv) {
    if (a == "{fd}") a = std::to_string(fds[1]);
  }
  *child = Child(argv, {}, logPath);
  close(fds[1]);
  std::string number;
  bool done = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p{fds[0], POLLIN, 0};
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(fds[0], &c, 1) <= 0) break;
    if (c == '\n') {
      done = true;
    } else {
      number += c;
    }
  }
  close(fds[0]);
  return done && !number.empty() ? ":" + number : "";
}

Xvfb::Xvfb(int width, int height, int depth, std::vector<std::string> extra) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "{fd}", "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  display_ = StartXServer(&child_, argv, "/dev/null");
}

Xvfb::~Xvfb() {
  child_.Stop();
  if (reserved_ >= 0) close(reserved_);
}

void Xvfb::Stop() {
  child_.Stop();
  if (display_.empty() || reserved_ >= 0) return;
  // An X server picking its number with -displayfd skips a number whose abstract socket name is
  // taken. The name is bound and never listened on, so a client connecting to it is refused.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display_.substr(1);
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      reserved_ = fd;
      return;
    }
    close(fd);
    // The ended server's name is released as its last descriptor closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace qm::test
