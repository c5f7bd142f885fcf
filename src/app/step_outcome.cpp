#include "app/step_outcome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "base/format.h"
#include "app/startup.h"
#include "platform/file_write.h"

namespace qm::app {

namespace {

std::string setupLogPath() { return MachineLogPath(kSetupLog); }

// The setup log's lines, the whole text trimmed first. Only a file is read: a reader never
// waits on something else put in its place.
std::vector<std::string> setupLines() {
  const std::string path = setupLogPath();
  std::string text;
  int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)platform::ReadAll(fd, &text, path);
  if (fd >= 0) ::close(fd);
  std::vector<std::string> lines;
  std::istringstream split(TrimSpace(text));
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

}  // namespace

Error logOutcome(const Logf& log, Error e, const char* done) {
  if (e) {
    log("%s%v", kErrorMark, e);
  } else if (done) {
    log("%s", done);
  }
  return e;
}

SetupLogMark markSetupLog() {
  SetupLogMark m;
  const std::string path = setupLogPath();
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return m;
  m.exists = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime = st.st_mtim;
  m.ctime = st.st_ctim;
  return m;
}

bool SetupLogMark::operator==(const SetupLogMark& o) const {
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  if (exists != o.exists) return false;
  return !exists ||
         (dev == o.dev && ino == o.ino && size == o.size && same(mtime, o.mtime) && same(ctime, o.ctime));
}

LoggedOutcome readOutcome() {
  const std::vector<std::string> lines = setupLines();
  LoggedOutcome out;
  if (!lines.empty()) out.last = TrimSpace(lines.back());
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    size_t at = it->find(kErrorMark);
    if (at != std::string::npos) {
      out.failure = TrimSpace(it->substr(at + std::string(kErrorMark).size()));
      break;
    }
  }
  return out;
}

bool LoggedOutcome::EndsWith(const std::string& done) const {
  if (last.empty()) return false;
  return last == done ||
         (last.size() > done.size() && last.compare(last.size() - done.size() - 1, std::string::npos, " " + done) == 0);
}

Error setupError() { return Error::New(readOutcome().failure.value_or("it did not complete")); }

Error stepFailure(const SetupLogMark& before, int status) {
  // Ended by a signal (128 and its number), or it never got to its log: whatever the log says
  // is an earlier run's, or half of this one's.
  if (status > 128 || markSetupLog() == before) return Error::New("it did not complete");
  return setupError();
}

}  // namespace qm::app
