#include "config/filestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"
#include "platform/file_write.h"

namespace qm::config {

namespace {

fileStamp stampOf(const struct stat& st) {
  fileStamp s;
  s.modNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = st.st_size;
  s.inode = st.st_ino;
  s.device = st.st_dev;
  return s;
}

}  // namespace

Result<fileContent> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  fileContent c;
  struct stat st{};
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = SysError("stat", path, errno);
  } else {
    c.stamp = stampOf(st);
    err = platform::ReadAll(fd, &c.data, path);
  }
  ::close(fd);
  if (err) return err;
  return c;
}

std::optional<fileStamp> statFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

Result<fileStamp> replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // The stamp of the renamed file itself: a later save by another process gets another inode.
  struct stat st{};
  QM_RETURN_IF_ERROR(platform::WriteFileAtomic(path, data, mode, {.written = &st}));
  return stampOf(st);
}

}  // namespace qm::config
