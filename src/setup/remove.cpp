// Taking the program away, also while the removal runs from the installed copy itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "base/wait.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/registry.h"
#include "platform/restart.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

constexpr const char* kDeleted = " (deleted)";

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
  if (::unlink(paths.Shortcut.c_str()) != 0 && errno != ENOENT) errs.push_back(SysError("remove", paths.Shortcut, errno));
  if (Error e = platform::DeleteRegKey(paths.RegRoot, paths.RegPath); e && !IsNotExist(e)) errs.push_back(e);
  const std::string exe = paths.Exe();
  if (Error e = platform::DeleteFile(exe); e && !IsNotExist(e)) {
    // The running copy moves aside; the finishing step deletes it once it has ended.
    if (::rename(exe.c_str(), detail::setAsideName(exe).c_str()) != 0) errs.push_back(e);
  }
  bool remain = !detail::clearLeftovers(paths.Dir);
  return {remain, joined(errs)};
}

Result<std::string> StageCleanup() {
  const std::string source = detail::runningImage();
  const std::string name = Format("quillomar-uninstall-%d", static_cast<int>(::getpid()));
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

void Finish(const std::string& folder, std::chrono::nanoseconds wait) {
  detail::finishDir(folder, wait);
  std::string self = detail::runningImage();
  if (self.rfind("/proc/", 0) != 0) detail::deleteOnReboot(self);
}

namespace detail {

void sweep(const std::string& folder) {
  for (const std::string& name : leftovers(folder)) (void)platform::DeleteFile(folder + "/" + name);
}

bool clearLeftovers(const std::string& folder) {
  sweep(folder);
  if (!leftovers(folder).empty()) return false;
  (void)::rmdir(folder.c_str());  // only when nothing else is in it
  return true;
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

void finishDir(const std::string& folder, std::chrono::nanoseconds wait) {
  const TimePoint deadline = After(wait);
  for (;;) {
    if (clearLeftovers(folder)) return;
    if (SteadyClock::now() >= deadline) {
      for (const std::string& name : leftovers(folder)) deleteOnReboot(folder + "/" + name);
      deleteOnReboot(folder);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void deleteOnReboot(const std::string& path) { platform::DeleteAtRestart(path); }

}  // namespace detail

}  // namespace qm::setup
