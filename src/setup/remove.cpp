// Taking the program away, also while the removal runs from the installed copy itself.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "base/wait.h"
#include "platform/folders.h"
#include "platform/system/files.h"
#include "platform/system/protected.h"
#include "platform/system/registry.h"
#include "platform/system/restart.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

constexpr const char* kDeleted = " (deleted)";
constexpr const char* kStagedPrefix = "quillomar-uninstall-";

// One failure whose text lists each of them on a line of its own; the first stays its cause.
Error joined(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  std::string text;
  for (const Error& e : errs) text += (text.empty() ? "" : "\n") + e.Message();
  return Error::Wrapped(text, errs.front());
}

// A folder that only root may change: root's, a real folder, written by nobody else.
Error privateFolder(const std::string& dir) {
  // The folders above keep their usual modes; only this one is private.
  QM_RETURN_IF_ERROR(platform::MakeDirs(std::filesystem::path(dir).parent_path().string(), 0755));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022)) {
    return Errorf("%s can be changed by others than the administrators", dir);
  }
  return {};
}

}  // namespace

std::pair<bool, Error> Remove(const Paths& paths) {
  std::vector<Error> errs;
  if (Error e = platform::RemoveShellLink(paths.Shortcut)) errs.push_back(e);
  if (Error e = platform::RemoveIcon(kIconName)) errs.push_back(e);
  if (Error e = detail::removePromptAction()) errs.push_back(e);
  if (Error e = platform::DeleteRegKey(paths.RegRoot, paths.RegPath); e && !IsNotExist(e)) errs.push_back(e);
  auto folder = detail::Folder::Open(paths.Dir);
  if (!folder.ok()) {
    if (!IsNotExist(folder.error())) errs.push_back(Errorf("nothing in %s was removed: %v", paths.Dir, folder.error()));
    return {false, joined(errs)};
  }
  const std::string name = kExeName;
  if (Error e = folder->remove(name, detail::managerPid()); e && !IsNotExist(e)) {
    // The running copy moves aside; the finishing step deletes it once it has ended.
    const std::string aside = std::filesystem::path(detail::setAsideName(paths.Exe())).filename().string();
    if (folder->rename(name, aside)) errs.push_back(e);
  }
  bool remain = !detail::clearLeftovers(*folder);
  return {remain, joined(errs)};
}

Result<std::string> StageCleanup() {
  const std::string source = detail::runningImage();
  const std::string name = Format("%s%d", kStagedPrefix, static_cast<int>(::getpid()));
  Error last = Error::New("there is no folder for the temporary copy");
  for (const std::string& dir : detail::tempDirs()) {
    if (Error e = privateFolder(dir)) {
      last = e;
      continue;
    }
    const std::string path = dir + "/" + name;
    if (Error e = detail::copyFile(source, path)) {
      last = e;
      continue;
    }
    return path;
  }
  return last;
}

void Finish(const std::string& folder, std::chrono::nanoseconds wait, bool whileRunning) {
  detail::finishDir(folder, wait, whileRunning);
  // Only the temporary copy made for this goes: run from the installed program (or anything
  // else), the program stays. The system lets a program's own file go while it runs, and
  // nothing else would delete it once the program and its service manager are gone.
  std::string self = detail::runningImage();
  if (!detail::isStagedCopy(self)) return;
  if (::unlink(self.c_str()) != 0 && errno != ENOENT) {
    detail::deleteOnReboot(self);
    return;
  }
  (void)::rmdir(std::filesystem::path(self).parent_path().c_str());  // only when no other copy is there
}

namespace detail {

void sweep(const std::string& folder) {
  for (const std::string& name : leftovers(folder)) (void)platform::DeleteFile(folder + "/" + name);
}

Result<Folder> Folder::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Errorf("%s is a symbolic link", path);
    }
    return SysError("open", path, errno);
  }
  Folder f(fd, CleanDir(path));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return SysError("stat", path, errno);
  if (st.st_uid != 0) return Errorf("%s belongs to uid %d", path, st.st_uid);
  // The folder the path leads to now: another one when a folder on the way is a link. Such a
  // link counts only where nobody but root could have put it.
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  if (ec) return SysError("resolve", path, ec.value());
  if (real != f.path_) {
    auto way = platform::CheckRootOnlyFolder(f.path_);
    if (!way.ok() || *way != real) return Errorf("%s is reached through a symbolic link (to %s)", path, real);
  }
  return f;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> Folder::ownFiles() const {
  std::vector<std::string> out;
  int it = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = it < 0 ? nullptr : ::fdopendir(it);
  if (!d) {
    if (it >= 0) ::close(it);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isOwnFile(name)) continue;
    struct stat st{};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> Folder::leftovers() const {
  std::vector<std::string> out;
  for (auto& name : ownFiles()) {
    if (name != kExeName) out.push_back(std::move(name));
  }
  return out;
}

ino_t Folder::inode(const std::string& name) const {
  struct stat st{};
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

Error Folder::remove(const std::string& name, pid_t except) const {
  return platform::DeleteFileAt(fd_, name, path_ + "/" + name, except);
}

bool Folder::inUse(const std::string& name) const { return platform::FileInUseAt(fd_, name, path_ + "/" + name); }

Error Folder::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return SysError("rename", path_ + "/" + from, errno);
  return {};
}

void Folder::removeIfEmpty() const {
  // Where the folder is now, and only while that name is still this folder.
  std::error_code ec;
  const std::string now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec).string();
  if (ec || now.empty() || now[0] != '/' || now == "/") return;
  const std::filesystem::path p(now);
  int parent = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  struct stat mine{}, named{};
  if (::fstat(fd_, &mine) == 0 && ::fstatat(parent, p.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
    (void)::unlinkat(parent, p.filename().c_str(), AT_REMOVEDIR);  // only when nothing else is in it
  }
  ::close(parent);
}

bool clearLeftovers(const Folder& folder) {
  for (const std::string& name : folder.leftovers()) (void)folder.remove(name);
  if (!folder.leftovers().empty()) return false;
  folder.removeIfEmpty();
  return true;
}

bool isStagedCopy(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string(), prefix = kStagedPrefix;
  if (name.size() <= prefix.size() || name.rfind(prefix, 0) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  for (const std::string& dir : tempDirs()) {
    if (p.parent_path() == std::filesystem::path(dir)) return true;
  }
  return false;
}

std::string runningImage() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  std::string path(buf, static_cast<size_t>(n));
  const std::string deleted = kDeleted;
  // A deleted image is still there to copy, through the process's own link to it.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    return "/proc/self/exe";
  }
  return path;
}

std::vector<std::string> tempDirs() { return {platform::RuntimeDir() + "/quillomar"}; }

void finishDir(const std::string& path, std::chrono::nanoseconds wait, bool whileRunning) {
  auto folder = Folder::Open(path);
  if (!folder.ok()) return;
  // What this step is for: the copies set aside when it began, each by its inode.
  std::vector<std::pair<std::string, ino_t>> mine;
  for (const std::string& name : folder->leftovers()) mine.emplace_back(name, folder->inode(name));
  const TimePoint deadline = After(wait);
  for (;;) {
    // A copy that a process still runs (the window that asked for the removal, still open on its
    // last page) goes once that process has ended, however long it stays: once the program and
    // its service manager are gone, nothing would do it later. Asked before the removal: a
    // process that ends between a refused removal and the question would leave its copy to the
    // restart although nothing holds it any more.
    bool running = false;
    for (const auto& entry : mine) running = running || (whileRunning && folder->inUse(entry.first));
    std::vector<std::pair<std::string, ino_t>> left;
    for (const auto& [name, ino] : mine) {
      if (folder->inode(name) != ino) continue;  // gone, or another file by now
      if (folder->remove(name) && folder->inode(name) == ino) left.emplace_back(name, ino);
    }
    mine = std::move(left);
    if (mine.empty()) {
      folder->removeIfEmpty();
      return;
    }
    if (SteadyClock::now() >= deadline && !running) {
      for (const auto& entry : mine) deleteOnReboot(folder->path() + "/" + entry.first);
      deleteOnReboot(folder->path());
      return;
    }
    std::this_thread::sleep_for(SteadyClock::now() < deadline ? std::chrono::milliseconds(500) : std::chrono::seconds(2));
  }
}

void deleteOnReboot(const std::string& path) { platform::DeleteAtRestart(path); }

}  // namespace detail

}  // namespace qm::setup
