#include "config/filestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/syserror.h"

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

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = SysError("read", path, errno);
      if (n <= 0) break;
      c.data.append(buf, static_cast<size_t>(n));
    }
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
  std::string dir = folderOf(path);
  std::random_device rnd;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = path + "." + std::to_string(rnd()) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysError("open", tmp, errno);
  }
  if (fd < 0) return SysError("open", tmp, EEXIST);

  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
  for (size_t off = 0; !err && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = SysError("write", tmp, errno);
    else off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so a crash cannot leave a renamed but empty file.
  if (!err && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
  struct stat st{};
  if (!err && ::fstat(fd, &st) != 0) err = SysError("stat", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // The stamp of the renamed file itself: a later save by another process gets another inode.
  return stampOf(st);
}

}  // namespace qm::config
