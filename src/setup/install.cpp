// Putting the program in place: the executable, the Start-menu entry and the registration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/file_write.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "platform/system/files.h"
#include "platform/desktop.h"
#include "platform/system/shortcut.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace qm::setup {

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The local date as eight digits.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &t);
  return buf;
}

Error copyBytes(int in, int out, const std::string& source, const std::string& target) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", source, errno);
    if (n == 0) return {};
    QM_RETURN_IF_ERROR(platform::WriteAll(out, buf, size_t(n), target));
  }
}

}  // namespace

Error CheckStartMenu(const Paths& paths, bool startMenu) {
  if (Error e = platform::CheckShellLinkFolders(paths.Shortcut, kIconName)) {
    return Errorf(startMenu ? "could not create the Start menu shortcut: %w" : "could not remove the Start menu shortcut: %w",
                  e);
  }
  return {};
}

Error Install(const Paths& paths, const std::string& source, const std::string& version, bool startMenu,
              const platform::IconPainter& icon) {
  QM_RETURN_IF_ERROR(platform::MakeDirs(paths.Dir, 0755));
  detail::sweep(paths.Dir);
  QM_RETURN_IF_ERROR(detail::copyExe(source, paths.Exe()));
  // Nothing of the menu's is written or deleted where one of its folders is refused.
  QM_RETURN_IF_ERROR(CheckStartMenu(paths, startMenu));
  if (Error e = detail::writePromptAction(paths.Exe())) {
    return Errorf("could not name Quillomar in the administrator prompt: %w", e);
  }
  if (startMenu) {
    Error e = icon ? platform::InstallIcon(kIconName, icon) : Error();
    if (!e) e = detail::createShortcut(paths.Shortcut, paths.Exe(), paths.Dir, kShortcutDescription, icon ? kIconName : "");
    if (e) return Errorf("could not create the Start menu shortcut: %w", e);
  } else {
    Error e = platform::RemoveShellLink(paths.Shortcut);
    if (!e) e = platform::RemoveIcon(kIconName);
    if (e) return Errorf("could not remove the Start menu shortcut: %w", e);
  }
  if (Error e = detail::registerApp(paths, version)) return Errorf("could not register the uninstaller: %w", e);
  return {};
}

namespace detail {

pid_t managerPid() {
  // The service manager runs the installed program too, as the system's own service manager
  // would not: it is handed over to the new copy (or ends) once the program is replaced (or
  // removed), so its use does not hold the file.
  return platform::ServiceManagerPid().value_or(0);
}

std::string setAsideName(const std::string& path) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return path + ".old-" + std::to_string(ns.count());
}

Error copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("open", source, errno);
  // Whatever has the name already goes (a link itself, never what it points to), and the copy
  // is a new file: it can never be written through a link or into another file.
  if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
    int code = errno;
    ::close(in);
    return SysError("remove", target, code);
  }
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (out < 0) {
    int code = errno;
    ::close(in);
    return SysError("create", target, code);
  }
  Error err = copyBytes(in, out, source, target);
  ::close(in);
  if (!err && ::fchmod(out, 0755) != 0) err = SysError("chmod", target, errno);
  // On the disk before it is renamed into place, so a crash never leaves a part of a program.
  if (!err && ::fsync(out) != 0) err = SysError("sync", target, errno);
  if (::close(out) != 0 && !err) err = SysError("close", target, errno);
  if (err) ::unlink(target.c_str());
  return err;
}

Error copyExe(const std::string& source, const std::string& target) {
  if (sameFile(source, target)) return {};  // the installed copy is installing itself
  const std::string fresh = target + ".new";
  QM_RETURN_IF_ERROR(copyFile(source, fresh));
  // A running copy cannot be replaced: it moves aside and goes at the next restart. Any other
  // copy is replaced by the rename itself, so the name never stands empty.
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && platform::FileInUse(target, managerPid())) {
    const std::string aside = setAsideName(target);
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      Error e = SysError("rename", target, errno);
      ::unlink(fresh.c_str());
      return Errorf("the installed copy is in use and could not be replaced: %w", e);
    }
    deleteOnReboot(aside);
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Error e = SysError("rename", fresh, errno);
    ::unlink(fresh.c_str());
    return e;
  }
  return {};
}

Error registerApp(const Paths& paths, const std::string& version) {
  QM_ASSIGN_OR_RETURN(auto key, platform::RegKey::Create(paths.RegRoot, paths.RegPath));
  const std::string exe = paths.Exe();
  const std::pair<const char*, std::string> texts[] = {
      {"DisplayName", "Quillomar"},
      {"Publisher", "Quillomar"},
      {"DisplayVersion", version},
      {"InstallLocation", paths.Dir},
      {"DisplayIcon", exe},
      {"UninstallString", quoted(exe) + " -uninstall"},
      {"QuietUninstallString", quoted(exe) + " -uninstall -quiet"},
      {"InstallDate", today()},
  };
  for (const auto& [name, text] : texts) QM_RETURN_IF_ERROR(key->SetString(name, text));
  QM_RETURN_IF_ERROR(key->SetNumber("NoModify", 1));
  QM_RETURN_IF_ERROR(key->SetNumber("NoRepair", 1));
  struct stat st{};
  if (::stat(exe.c_str(), &st) == 0) {
    QM_RETURN_IF_ERROR(key->SetNumber("EstimatedSize", static_cast<uint32_t>(st.st_size / 1024)));
  }
  return {};
}

Error createShortcut(const std::string& path, const std::string& target, const std::string& dir,
                     const std::string& description, const std::string& icon) {
  platform::ShellLink link{target, dir, description, icon, {}, platform::kWindowClass};
  for (const char* c : kCategories) link.Categories.push_back(c);
  return platform::CreateShellLink(path, link);
}

}  // namespace detail

}  // namespace qm::setup
