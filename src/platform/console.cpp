#include "platform/console.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace qm::platform {

namespace {
std::mutex boxMu;
MessageBoxHandler& boxHandler() {
  static MessageBoxHandler h;
  return h;
}
}  // namespace

bool StdoutUsable() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

void AttachConsole() {
  if (StdoutUsable()) return;
  int fd = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  if (fd > STDERR_FILENO) ::close(fd);
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
  std::lock_guard<std::mutex> lk(boxMu);
  boxHandler() = std::move(handler);
}

bool ShowErrorBox(const std::string& caption, const std::string& text) {
  MessageBoxHandler h;
  {
    std::lock_guard<std::mutex> lk(boxMu);
    h = boxHandler();
  }
  if (h && h(caption, text)) return true;
  ReportLine(caption + ": " + text);
  return false;
}

void ReportLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  ::syslog(LOG_ERR, "%s", line.c_str());
}

}  // namespace qm::platform
