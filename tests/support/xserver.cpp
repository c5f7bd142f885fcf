#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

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

Xvfb::~Xvfb() { child_.Stop(); }

}  // namespace qm::test
