#include "app/setup_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/brand_icon.h"
#include "app/install_plan.h"
#include "app/machine_identity.h"
#include "app/settings_cli.h"
#include "app/setup_lock.h"
#include "app/setup_log.h"
#include "app/startup.h"
#include "app/step_outcome.h"
#include "app/version.h"
#include "base/format.h"
#include "base/syserror.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/services/services.h"
#include "platform/session_user.h"
#include "platform/system/dataprotect.h"
#include "platform/system/files.h"
#include "service/control.h"
#include "service/install.h"
#include "setup/setup.h"

namespace qm::app {

namespace {

using namespace std::chrono_literals;

// The folder of the data-protection keys (platform/system/dataprotect).
constexpr const char* kKeyFolder = "quillomar-protect";

// The service manager is the installed program too. One that runs another file (started from
// the folder the program was installed from, or the copy an update has just set aside) hands
// over to the installed copy once the steps it runs at the administrator prompt have ended, so
// that nothing else of the program serves as root and the manager is always the installed
// version.
void handManagerOver(const std::string& exe, const Logf& log) {
  if (platform::ServiceManagerRuns(exe).value_or(true)) return;
  const auto pid = platform::ServiceManagerPid();
  Error e;
  {
    auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false);
    e = m.ok() ? (*m)->Retire(service::managerCommand(exe)) : m.error();
  }
  if (e) {
    log("the service manager runs an older copy until the computer restarts: %v", e);
    return;
  }
  // Run at the manager's prompt (its child), this step's end is answered first and the hand-over
  // follows it. Otherwise it is waited for, so that whatever the caller asks next finds the new
  // manager serving, with the services that ran running again.
  if (pid && *pid == ::getppid()) return;
  const TimePoint deadline = After(30s);
  while (!platform::ServiceManagerRuns(exe).value_or(false) && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
}

// After a removal the service manager ends too (once the steps it runs at the prompt have), so
// that nothing runs the removed program and its files can go.
void retireManager() {
  auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false);
  if (m.ok()) (void)(*m)->Retire();
}

}  // namespace

bool pathExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Error installApp(const std::string& source, ServiceChoice choice, const std::string& requested,
                 std::optional<bool> wish, const Logf& log, const std::string& config) {
  if (!platform::isAdmin()) return Error::New("administrator rights are required to install Quillomar");
  QM_ASSIGN_OR_RETURN(setup::Paths paths, setup::DefaultPaths());
  const std::optional<setup::Info> installed = setup::Registered(paths);
  QM_ASSIGN_OR_RETURN(InstallPlan plan,
                      planInstall(paths.Dir, installed ? installed->Version : "", installed ? installed->Dir : "",
                                  installed.has_value(), pathExists(paths.Shortcut), requested, wish));
  // Everything that can be checked is, before the first change.
  QM_ASSIGN_OR_RETURN(const bool serviceInstalled, service::Installed());
  const bool wasRunning = service::Running().value_or(false);
  if (::access(source.c_str(), R_OK) != 0) return SysError("open", source, errno);
  // Also an installed folder of one's own: the folders above it may have changed since, and so
  // may what is in it.
  if (plan.Custom) {
    QM_RETURN_IF_ERROR(setup::CheckFoldersAbove(plan.Target));
    if (pathExists(plan.Target)) QM_RETURN_IF_ERROR(setup::CheckFolderContents(plan.Target));
  }
  setup::Paths target = paths;
  target.Dir = plan.Target;
  QM_RETURN_IF_ERROR(setup::CheckStartMenu(target, plan.StartMenu));
  const bool withService = serviceInstalled ? choice != ServiceChoice::Remove : choice == ServiceChoice::Want;
  if (withService) QM_RETURN_IF_ERROR(service::checkProtectedBefore(target.Exe(), plan.Custom));

  const bool made = !pathExists(plan.Target);
  // A folder this run made goes again when the installation fails (only when it is empty).
  auto fail = [&](Error e) {
    if (made) (void)::rmdir(plan.Target.c_str());
    return e;
  };
  if (plan.Custom) {
    if (Error e = platform::MakeDirs(plan.Target, 0755)) return fail(e);
    if (Error e = setup::Harden(plan.Target)) {
      return fail(Errorf("could not protect the folder %s from being changed by other users: %w", plan.Target, e));
    }
  }
  if (serviceInstalled) {
    log("stopping the background service");
    if (Error e = service::StopWait(15s)) return fail(e);
  }
  log("installing to %s", plan.Target);
  if (Error e = setup::Install(target, source, programVersion(), plan.StartMenu, brandIconPNG)) {
    if (wasRunning) (void)service::Start();
    return fail(e);
  }
  // The program is in place: a failure from here on says so.
  auto partly = [&](const char* what, Error e) -> Error {
    if (!e) return e;
    return Errorf("Quillomar was installed in %s, but the background service %s: %w", plan.Target, what, e);
  };
  Error e = [&]() -> Error {
    if (serviceInstalled) {
      if (choice == ServiceChoice::Remove) {
        log("removing the background service");
        return partly("could not be removed", service::Uninstall());
      }
      log("pointing the background service at the installed copy");
      QM_RETURN_IF_ERROR(partly("could not be pointed at it", service::SetExecutable(target.Exe())));
      if (wasRunning || choice == ServiceChoice::Want) return partly("could not be started again", service::Start());
      return {};
    }
    if (choice == ServiceChoice::Want) {
      log("installing the background service");
      return partly("was not installed",
                    service::Install(target.Exe(), [&config] { return service::migrateToMachine(config); }, log));
    }
    return {};
  }();
  handManagerOver(target.Exe(), log);
  return e;
}

Error uninstallApp(bool removeData, const Logf& log, const std::function<void()>& beforeData) {
  if (!platform::isAdmin()) return Error::New("administrator rights are required to remove Quillomar");
  QM_ASSIGN_OR_RETURN(setup::Paths paths, setup::RegisteredOrDefaultPaths());
  if (!setup::Registered(paths)) return Error::New("Quillomar is not installed on this computer");
  log("removing the background service");
  QM_RETURN_IF_ERROR(service::Uninstall());
  log("removing %s", paths.Dir);
  auto [remain, removeErr] = setup::Remove(paths);
  if (remain) {
    // This process runs the installed copy: a copy of it finishes once this process has ended.
    auto copy = setup::StageCleanup();
    Error e = copy.ok() ? startDetached(*copy, {"-finish-uninstall", paths.Dir}) : copy.error();
    if (e) {
      log("the program file will be removed at the next restart (%v)", e);
      setup::Finish(paths.Dir, 0s);
    }
  }
  retireManager();
  if (removeErr) return removeErr;
  if (removeData) {
    log("deleting settings");
    if (beforeData) beforeData();
    removeMachineData(log);
    // The per-user data are those of the user this run is for, removed as that user: an
    // elevated run's own per-user folder is root's, which the requester did not ask to delete.
    // When who asked cannot be confirmed, no one's are.
    const platform::Requester requester = platform::ElevationRequester();
    if (!requester) {
      log("the settings of the user who asked were kept, because %v", platform::ErrRequesterUnknown);
    } else if (*requester == ::geteuid()) {
      removeUserData(log);
    } else if (auto u = platform::LookupUser(*requester); !u.ok()) {
      log("could not delete all settings: %v", u.error());
    } else if (Error e = platform::RunAsUser(*u, [&] {
                 removeUserData(log);
                 return Error();
               })) {
      log("could not delete all settings: %v", e);
    }
  }
  return {};
}

namespace {

// The setup lock for a step with administrator rights (without them the step refuses anyway).
// Refused, the setup log is the running step's: the refusal is only shown.
bool lockedForStep(std::unique_ptr<SetupLock>& lock) {
  if (!platform::isAdmin()) return true;
  auto taken = SetupLock::Take();
  if (!taken.ok()) {
    std::printf("%s%s\n", kErrorMark, taken.error().Message().c_str());
    std::fflush(stdout);
    return false;
  }
  lock = std::move(*taken);
  return true;
}

}  // namespace

int runInstallApp(const std::string& source, ServiceChoice choice, const std::string& requested,
                  std::optional<bool> wish, const std::string& config) {
  std::unique_ptr<SetupLock> lock;
  if (!lockedForStep(lock)) return 1;
  SetupLogger l = setupLogger();
  if (logOutcome(l.log, installApp(source, choice, requested, wish, l.log, config), kInstalledLine)) return 1;
  if (MachineIdentity m = machineIdentity(); m.available) {
    std::printf("This computer is reachable even when signed out.\n  ID:        %s\n  Password:  %s\n", m.id.c_str(),
                m.password.c_str());
    std::fflush(stdout);
  }
  return 0;
}

int runUninstallApp(bool removeData) {
  std::unique_ptr<SetupLock> lock;
  if (!lockedForStep(lock)) return 1;
  SetupLogger l = setupLogger();
  if (logOutcome(l.log, uninstallApp(removeData, l.log, l.close))) return 1;
  std::printf("Quillomar has been removed.\n");
  std::fflush(stdout);
  return 0;
}

namespace {

// The folder of `path` with everything in it, only when that folder is named `name`.
Error removeFolderNamed(const std::string& path, const char* name) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.filename() != name) return {};
  return platform::RemoveTree(folder.string());
}

// The settings folder, then the folder of the key that sealed its secrets, which protects
// nothing else once they are gone.
void removeData(const Result<std::string>& settings, const Result<std::string>& key, const Logf& log) {
  if (settings.ok()) {
    if (Error e = removeDataDir(*settings)) log("could not delete all settings: %v", e);
  }
  if (key.ok()) {
    if (Error e = removeFolderNamed(*key, kKeyFolder)) log("could not delete all settings: %v", e);
  }
}

}  // namespace

Error removeDataDir(const std::string& settingsPath) { return removeFolderNamed(settingsPath, "quillomar"); }

void removeMachineData(const Logf& log) { removeData(config::MachinePath(), platform::MachineKeyPath(), log); }

void removeUserData(const Logf& log) { removeData(config::DefaultPath(), platform::UserKeyPath(), log); }

}  // namespace qm::app
