#include "platform/system/restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/system/protected.h"
#include "platform/file_write.h"

namespace qm::platform {

namespace {

std::string recordPath() { return ProgramData().value_or(Root() + "/var/lib") + "/pending-deletes"; }

std::vector<std::string> parse(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1) {
    if (end > start) out.push_back(data.substr(start, end - start));
  }
  return out;
}

std::string readAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  (void)ReadAll(fd, &data, path);
  ::close(fd);
  return data;
}

// Deletes the entry itself, the last element never followed, and only in the folder that was
// recorded: a folder of root's, reached without a link that others could have put there. What
// was swapped for something else since is left alone.
Error deleteEntry(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::string parent = p.parent_path().string();
  const std::string name = p.filename().string();
  if (parent.empty() || parent[0] != '/' || name.empty() || name == "." || name == "..") {
    return SysError("remove", path, EINVAL);
  }
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno == ENOENT ? Error() : SysError("open", parent, errno);
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dfd), ec).string();
  struct stat st{};
  if (ec || ::fstat(dfd, &st) != 0 || st.st_uid != 0 ||
      (real != parent && CheckRootOnlyFolder(parent).value_or("") != real)) {
    ::close(dfd);
    return Errorf("remove %s: the folder is not the one recorded any more; left alone", path);
  }
  Error err;
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) err = SysError("stat", path, errno);
  } else if (::unlinkat(dfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    err = SysError("remove", path, errno);
  }
  ::close(dfd);
  return err;
}

}  // namespace

void DeleteAtRestart(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return;
  const std::string record = recordPath();
  if (MakeDirs(std::filesystem::path(record).parent_path().string(), 0755)) return;
  int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per entry: appends of one entry each never interleave.
  std::string entry = path + '\0';
  (void)!::write(fd, entry.data(), entry.size());
  ::fsync(fd);
  ::close(fd);
}

std::vector<std::string> PendingRestartDeletes() { return parse(readAll(recordPath())); }

Error CarryOutRestartDeletes() {
  const std::string record = recordPath();
  // Taken first, so what is recorded from now on waits for the restart after this one.
  const std::string taken = record + ".taken";
  if (::rename(record.c_str(), taken.c_str()) != 0) {
    return errno == ENOENT ? Error() : SysError("rename", record, errno);
  }
  Error first;
  for (const std::string& path : parse(readAll(taken))) {
    if (Error e = deleteEntry(path); e && !first) first = e;
  }
  ::unlink(taken.c_str());
  return first;
}

}  // namespace qm::platform
