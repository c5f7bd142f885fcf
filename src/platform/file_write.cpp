#include "platform/file_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "base/syserror.h"

namespace qm::platform {

namespace {

// The file goes into the folder open as `dir`, or, with AT_FDCWD, to `name` as a path.
Error writeWhole(int dir, const std::string& folder, const std::string& name, std::string_view data, mode_t mode,
                 const AtomicWrite& how) {
  auto shown = [&](const std::string& n) {
    if (dir == AT_FDCWD) return n;
    return folder == "/" ? "/" + n : folder + "/" + n;
  };
  std::random_device rnd;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = name + ".tmp-" + std::to_string(rnd());
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysError("create", shown(tmp), errno);
  }
  if (fd < 0) return SysError("create", shown(tmp), EEXIST);

  Error err;
  if (::fchmod(fd, mode) != 0) err = SysError("chmod", shown(tmp), errno);
  if (!err) err = WriteAll(fd, data, shown(tmp));
  // Flushed before it takes the name, so a crash cannot leave the name on an empty file.
  if (!err && how.durable && ::fsync(fd) != 0) err = SysError("sync", shown(tmp), errno);
  if (!err && how.written && ::fstat(fd, how.written) != 0) err = SysError("stat", shown(tmp), errno);
  if (::close(fd) != 0 && !err) err = SysError("close", shown(tmp), errno);
  if (!err && how.replace && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    err = SysError("rename", shown(tmp), errno);
  }
  // A link never replaces: where the name is taken, the file there stays.
  if (!err && !how.replace && ::linkat(dir, tmp.c_str(), dir, name.c_str(), 0) != 0 && errno != EEXIST) {
    err = SysError("link", shown(name), errno);
  }
  if (err || !how.replace) ::unlinkat(dir, tmp.c_str(), 0);
  if (err) return err;
  if (!how.durable) return {};
  // The name must survive a crash as well as the bytes.
  if (dir != AT_FDCWD) {
    ::fsync(dir);
    return {};
  }
  std::string parent = std::filesystem::path(name).parent_path().string();
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", path, errno);
    if (n == 0) return SysError("write", path, EIO);  // nothing taken: trying again would spin
    off += static_cast<size_t>(n);
  }
  return {};
}

Error ReadAll(int fd, std::string* out, std::string_view path, size_t limit) {
  char buf[65536];
  for (size_t got = 0; got < limit;) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, const AtomicWrite& how) {
  return writeWhole(AT_FDCWD, "", path, data, mode, how);
}

Error WriteFileAtomicAt(int dirFd, const std::string& folder, const std::string& name, std::string_view data,
                        mode_t mode, const AtomicWrite& how) {
  return writeWhole(dirFd, folder, name, data, mode, how);
}

}  // namespace qm::platform
