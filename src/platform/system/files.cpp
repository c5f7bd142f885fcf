#include "platform/system/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/held_folder.h"

namespace qm::platform {

namespace {

std::mutex seamMu;
InUseSeam inUseSeam;

// Removes everything inside the folder open at `dfd`; `path` names it in failures.
Error clearFolder(int dfd, const std::string& path) {
  QM_ASSIGN_OR_RETURN(const std::vector<std::string> names, EntryNames(dfd, path));
  Error first;
  auto keep = [&](Error e) {
    if (e && !first) first = std::move(e);
  };
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(SysError("stat", child, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        keep(SysError("open", child, errno));
        continue;
      }
      keep(clearFolder(sub, child));
      ::close(sub);
      if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) keep(SysError("remove", child, errno));
    } else if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      keep(SysError("remove", child, errno));
    }
  }
  return first;
}

bool runByAnyProcess(const struct stat& file, pid_t except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || (except > 0 && pid == except)) continue;
    struct stat st{};
    // The link names the file the process runs, also once it was renamed or deleted.
    if (::stat((std::string("/proc/") + e->d_name + "/exe").c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

Error RemoveTree(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
    return {};
  }
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return SysError("open", path, errno);
  Error err = clearFolder(dfd, path);
  ::close(dfd);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !err) err = SysError("remove", path, errno);
  return err;
}

bool FileInUse(const std::string& path, pid_t except) { return FileInUseAt(AT_FDCWD, path, path, except); }

bool FileInUseAt(int dirFd, const std::string& name, const std::string& path, pid_t except) {
  InUseSeam seam;
  {
    std::lock_guard<std::mutex> lk(seamMu);
    seam = inUseSeam;
  }
  if (seam && seam(path)) return true;
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return runByAnyProcess(st, except);
}

void SetInUseSeam(InUseSeam seam) {
  std::lock_guard<std::mutex> lk(seamMu);
  inUseSeam = std::move(seam);
}

Error DeleteFile(const std::string& path) { return DeleteFileAt(AT_FDCWD, path, path); }

Error DeleteFileAt(int dirFd, const std::string& name, const std::string& path, pid_t except) {
  if (FileInUseAt(dirFd, name, path, except)) return SysError("remove", path, ETXTBSY);
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return SysError("remove", path, errno);
  return {};
}

}  // namespace qm::platform
