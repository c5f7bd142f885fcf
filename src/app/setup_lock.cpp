#include "app/setup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/folders.h"
#include "platform/held_folder.h"

namespace qm::app {

namespace {

constexpr const char* kLockName = "quillomar-setup.lock";
constexpr const char* kMarkName = "quillomar-setup.running";

// When the process started, in clock ticks since the computer did (so a later process with the
// same number is told apart); nothing when there is no such process.
std::optional<unsigned long long> startOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The name in parentheses may hold anything; the fields after it are numbers.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream f(line.substr(close + 1));
  std::string field;
  for (int i = 3; i < 22 && f >> field; ++i) {
  }
  unsigned long long start = 0;
  if (!(f >> start)) return std::nullopt;
  return start;
}

std::string markText() {
  const long pid = ::getpid();
  return Format("%d %d\n", pid, static_cast<long long>(startOf(pid).value_or(0)));
}

std::string readMark(int dirFd) {
  int fd = ::openat(dirFd, kMarkName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) (void)platform::ReadAll(fd, &text, kMarkName, 128);
  ::close(fd);
  return text;
}

}  // namespace

Result<std::unique_ptr<SetupLock>> SetupLock::Take() {
  QM_ASSIGN_OR_RETURN(platform::HeldFolder dir, platform::OpenRootOnlyFolder(platform::RuntimeDir(), true));
  const std::string path = dir.pathOf(kLockName);
  int fd = ::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return Errorf("%s is not the setup lock's file", path);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return Error::New(kAnotherStep);
    return SysError("lock", path, code);
  }
  std::string mark = markText();
  if (Error e = dir.writeFile(kMarkName, mark, 0644)) {
    ::close(fd);
    return e;
  }
  int dirFd = ::dup(dir.fd());
  if (dirFd < 0) {
    const int code = errno;
    (void)dir.removeFile(kMarkName);
    ::close(fd);
    return SysError("open", dir.path(), code);
  }
  return std::unique_ptr<SetupLock>(new SetupLock(dirFd, fd, std::move(mark)));
}

SetupLock::~SetupLock() {
  // The marker goes while the lock is still held, so the next step's marker is never taken.
  if (readMark(dir_) == mark_) ::unlinkat(dir_, kMarkName, 0);
  ::close(lock_);
  ::close(dir_);
}

bool setupStepRunning() {
  int dir = ::open(platform::RuntimeDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const std::string mark = readMark(dir);
  ::close(dir);
  std::istringstream f(mark);
  long pid = 0;
  unsigned long long start = 0;
  if (!(f >> pid >> start) || pid <= 0) return false;
  auto now = startOf(pid);
  return now && *now == start;
}

}  // namespace qm::app
