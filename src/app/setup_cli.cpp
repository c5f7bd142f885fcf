#include "app/setup_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/brand_icon.h"
#include "app/install_plan.h"
#include "app/settings_cli.h"
#include "app/setup_lock.h"
#include "app/startup.h"
#include "app/version.h"
#include "base/buildinfo.h"
#include "base/format.h"
#include "base/syserror.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/services/services.h"
#include "platform/session_user.h"
#include "platform/shell.h"
#include "platform/system/dataprotect.h"
#include "platform/system/files.h"
#include "service/control.h"
#include "service/install.h"
#include "setup/setup.h"

namespace qm::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* kErrorMark = "error: ";
// The folder of the data-protection keys (platform/system/dataprotect).
constexpr const char* kKeyFolder = "quillomar-protect";

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Ends a step's setup log: its failure as the line setupError reads, else `done` when given.
Error logOutcome(const Logf& log, Error e, const char* done = nullptr) {
  if (e) {
    log("%s%v", kErrorMark, e);
  } else if (done) {
    log("%s", done);
  }
  return e;
}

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

std::string machineFolder() {
  auto machine = config::MachinePath();
  return machine.ok() ? std::filesystem::path(*machine).parent_path().string() : std::string();
}

}  // namespace

Error installApp(const std::string& source, int choice, const std::string& requested, std::optional<bool> wish,
                 const Logf& log, const std::string& config) {
  if (!platform::isAdmin()) return Error::New("administrator rights are required to install Quillomar");
  QM_ASSIGN_OR_RETURN(setup::Paths paths, setup::DefaultPaths());
  const std::optional<setup::Info> installed = setup::Registered(paths);
  QM_ASSIGN_OR_RETURN(InstallPlan plan,
                      planInstall(paths.Dir, installed ? installed->Version : "", installed ? installed->Dir : "",
                                  installed.has_value(), exists(paths.Shortcut), requested, wish));
  // Everything that can be checked is, before the first change.
  QM_ASSIGN_OR_RETURN(const bool serviceInstalled, service::Installed());
  const bool wasRunning = service::Running().value_or(false);
  if (::access(source.c_str(), R_OK) != 0) return SysError("open", source, errno);
  // Also an installed folder of one's own: the folders above it may have changed since, and so
  // may what is in it.
  if (plan.Custom) {
    QM_RETURN_IF_ERROR(setup::CheckFoldersAbove(plan.Target));
    if (exists(plan.Target)) QM_RETURN_IF_ERROR(setup::CheckFolderContents(plan.Target));
  }
  setup::Paths target = paths;
  target.Dir = plan.Target;
  QM_RETURN_IF_ERROR(setup::CheckStartMenu(target, plan.StartMenu));
  const bool withService = serviceInstalled ? choice != kRemoveService : choice == kWantService;
  if (withService) QM_RETURN_IF_ERROR(service::checkProtectedBefore(target.Exe(), plan.Custom));

  const bool made = !exists(plan.Target);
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
      if (choice == kRemoveService) {
        log("removing the background service");
        return partly("could not be removed", service::Uninstall());
      }
      log("pointing the background service at the installed copy");
      QM_RETURN_IF_ERROR(partly("could not be pointed at it", service::SetExecutable(target.Exe())));
      if (wasRunning || choice == kWantService) return partly("could not be started again", service::Start());
      return {};
    }
    if (choice == kWantService) {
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

SetupLogger setupLogger() {
  const bool opened = LogTo("setup.log");
  SetupLogger l;
  l.log = Logf([opened](const std::string& line) {
    // Without the file the process logger writes to standard error: the line is shown once.
    if (opened) ProcessLogger::Get().Write(line);
    std::string shown = line;
    if (shown.empty() || shown.back() != '\n') shown += '\n';
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  });
  l.close = [opened] {
    if (opened) ProcessLogger::Get().SetOutput(nullptr);
  };
  return l;
}

SetupLogger setupLoggerHere() {
  struct File {
    std::mutex mu;
    std::FILE* f = nullptr;
  };
  auto file = std::make_shared<File>();
  file->f = OpenMachineLog("setup.log");
  SetupLogger l;
  l.log = Logf([file](const std::string& line) {
    ProcessLogger::Get().Write(line);
    const std::string text = LogLineNow(line);
    std::lock_guard<std::mutex> lk(file->mu);
    if (!file->f) return;
    std::fwrite(text.data(), 1, text.size(), file->f);
    std::fflush(file->f);
  });
  l.close = [file] {
    std::lock_guard<std::mutex> lk(file->mu);
    if (file->f) std::fclose(file->f);
    file->f = nullptr;
  };
  return l;
}

namespace {

// The setup log's lines, the whole text trimmed first. Only a file is read: a reader never
// waits on something else put in its place.
std::vector<std::string> setupLines() {
  const std::string folder = machineFolder();
  std::string text;
  int fd = folder.empty() ? -1 : ::open((folder + "/setup.log").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat st{};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  }
  if (fd >= 0) ::close(fd);
  std::vector<std::string> lines;
  std::istringstream split(TrimSpace(text));
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

// What follows the last "error: " mark of the setup log, when a line has one.
std::optional<std::string> loggedFailure() {
  const std::vector<std::string> lines = setupLines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    size_t at = it->find(kErrorMark);
    if (at != std::string::npos) return TrimSpace(it->substr(at + std::string(kErrorMark).size()));
  }
  return std::nullopt;
}

// Whether the setup log's last line is `line` (after its date and time).
bool setupLogEndsWith(const std::string& line) {
  const std::vector<std::string> lines = setupLines();
  if (lines.empty()) return false;
  const std::string last = TrimSpace(lines.back());
  return last == line || (last.size() > line.size() && last.compare(last.size() - line.size() - 1, std::string::npos,
                                                                    " " + line) == 0);
}

}  // namespace

Error setupError() { return Error::New(loggedFailure().value_or("it did not complete")); }

SetupLogMark markSetupLog() {
  SetupLogMark m;
  const std::string folder = machineFolder();
  struct stat st{};
  if (folder.empty() || ::stat((folder + "/setup.log").c_str(), &st) != 0) return m;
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

Error stepFailure(const SetupLogMark& before, int status) {
  // Ended by a signal (128 and its number), or it never got to its log: whatever the log says
  // is an earlier run's, or half of this one's.
  if (status > 128 || markSetupLog() == before) return Error::New("it did not complete");
  return setupError();
}

Error elevated(const std::string& program, const std::vector<std::string>& args, const std::string& named,
               const std::function<bool()>& done) {
  const SetupLogMark before = markSetupLog();
  auto status = platform::elevateRun(program, args);
  if (!status.ok() && status.error().Is(ErrDeadlineExceeded)) {
    // Past the wait's limit the step may still be working: for as long as it holds the setup
    // lock, no other step starts from here; then its log and the system tell how it ended.
    bool ran = false;
    while (setupStepRunning()) {
      ran = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (markSetupLog() == before) return Error::Wrapped("it did not complete", status.error());
    if (auto failure = loggedFailure()) return Error::New(*failure);
    if (ran && done && done()) return {};
    return Error::Wrapped("it did not complete", status.error());
  }
  if (!status.ok()) return platform::sudoAdvice(status.error(), named.empty() ? program : named, args);
  if (*status != 0) return stepFailure(before, *status);
  return {};
}

MachineIdentity machineIdentity() {
  MachineIdentity m;
  // Just after an installation the service manager may be handing over to the installed copy:
  // the one that retires drops the question, and it is asked again until the new one answers.
  Result<bool> installed = service::Installed();
  for (const TimePoint until = After(10s);
       !installed.ok() && platform::ServiceErrorCode(installed.error()) == platform::kErrManagerNotRunning &&
       SteadyClock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    installed = service::Installed();
  }
  if (!installed.value_or(false)) return m;
  auto path = config::MachinePath();
  if (!path.ok() || !exists(*path)) return m;
  config::Loaded l = config::LoadScoped(*path, true);
  if (!l.config) return m;
  m.id = identity::FormatID(l.config->Identity().ID());
  m.password = l.config->Password();
  m.available = true;
  return m;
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

int runInstallApp(const std::string& source, int choice, const std::string& requested, std::optional<bool> wish,
                  const std::string& config) {
  std::unique_ptr<SetupLock> lock;
  if (!lockedForStep(lock)) return 1;
  SetupLogger l = setupLogger();
  if (logOutcome(l.log, installApp(source, choice, requested, wish, l.log, config), "installed")) return 1;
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

ui::SetupOps setupOps(const std::string& ownPath, const SetupState& state, const std::string& image,
                      const std::string& config) {
  ui::SetupOps ops;
  ops.Version = programVersion();
  ops.Location = state.paths.Dir;
  if (state.installed) ops.InstalledVersion = state.installed->Version.empty() ? "(unknown)" : state.installed->Version;
  // Unknown counts as not installed here: the step itself then says why it cannot be told.
  ops.ServiceInstalled = service::Installed().value_or(false);
  ops.StartMenu = state.installed ? exists(state.paths.Shortcut) : true;
  ops.Install = [ownPath, image, installed = state.installed.has_value(), location = ops.Location,
                 config](const ui::InstallChoices& c) -> Error {
    std::vector<std::string> args = {"-install", c.Service ? "-with-service" : "-without-service",
                                     c.StartMenu ? "-start-menu" : "-no-start-menu"};
    for (const std::string& a : configArgs(config)) args.push_back(a);
    const int choice = c.Service ? kWantService : kRemoveService;
    // With an installation present the folder is where it is.
    std::string requested;
    if (const std::string dir = TrimSpace(c.Dir); !dir.empty() && !installed) {
      requested = setup::CleanDir(dir);
      if (Error e = setup::CheckDir(requested); e && !setup::SameDir(requested, location)) return e;
      args.insert(args.end(), {"-dir", requested});
    }
    // What is installed is the running program, as -install installs it: its file may have been
    // moved or deleted since the window opened.
    if (platform::isAdmin()) {
      QM_ASSIGN_OR_RETURN(std::unique_ptr<SetupLock> lock, SetupLock::Take());
      SetupLogger l = setupLoggerHere();
      Error e = logOutcome(l.log, installApp(image, choice, requested, c.StartMenu, l.log, config), "installed");
      l.close();
      return e;
    }
    // Looked at as this user before the prompt asks for the administrator's password (the root
    // step looks again, and its look is the one that counts).
    if (setupStepRunning()) return Error::New(kAnotherStep);
    if (auto paths = setup::DefaultPaths(); paths.ok()) QM_RETURN_IF_ERROR(setup::CheckStartMenu(*paths, c.StartMenu));
    QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HeldFile> held, platform::holdFile(image));
    return elevated(held->Path(), args, ownPath, [] { return setupLogEndsWith("installed"); });
  };
  ops.Browse = [](const std::string& start) -> std::pair<std::string, bool> {
    auto [chosen, ok] = platform::browseFolder("Choose where to install Quillomar", start);
    if (!ok) return {"", false};
    const std::filesystem::path p(chosen);
    if (Utf8ToLower(p.filename().string()) == Utf8ToLower(setup::kFolderName)) return {chosen, true};
    return {(p / setup::kFolderName).string(), true};
  };
  ops.Identity = [] {
    MachineIdentity m = machineIdentity();
    return std::make_tuple(m.id, m.password, m.available);
  };
  ops.Launch = [config]() -> Error {
    QM_ASSIGN_OR_RETURN(setup::Paths paths, setup::RegisteredOrDefaultPaths());
    return startDetached(paths.Exe(), configArgs(config));
  };
  return ops;
}

ui::UninstallOps uninstallOps(const std::string& ownPath) {
  ui::UninstallOps ops;
  auto paths = setup::DefaultPaths();
  ops.Installed = paths.ok() && setup::Registered(*paths);
  ops.Uninstall = [ownPath](bool removeData) -> Error {
    if (platform::isAdmin()) {
      QM_ASSIGN_OR_RETURN(std::unique_ptr<SetupLock> lock, SetupLock::Take());
      SetupLogger l = setupLoggerHere();
      Error e = logOutcome(l.log, uninstallApp(removeData, l.log, l.close));
      l.close();
      return e;
    }
    if (setupStepRunning()) return Error::New(kAnotherStep);
    std::vector<std::string> args = {"-uninstall", "-quiet"};
    if (removeData) args.push_back("-remove-data");
    QM_RETURN_IF_ERROR(elevated(ownPath, args, "", [] {
      auto paths = setup::DefaultPaths();
      return paths.ok() && !setup::Registered(*paths);
    }));
    // The elevated run may be another account's: this user's own settings go here.
    if (removeData) removeUserData();
    return {};
  };
  return ops;
}

}  // namespace qm::app
