#include "support/xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace qm::test {

Xvfb::Xvfb(int width, int height, int depth) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // -displayfd lets the server pick a free display number and tell us when it is ready.
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  child_ = Child({"/bin/sh", "-c", "exec Xvfb -displayfd \"$0\" -screen 0 \"$1\" -nolisten tcp -noreset +extension RANDR 2>/dev/null",
                  std::to_string(fds[1]), screen});
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p{fds[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { child_.Stop(); }

}  // namespace qm::test
