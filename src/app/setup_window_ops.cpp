#include "app/setup_window_ops.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "app/machine_identity.h"
#include "app/settings_cli.h"
#include "app/setup_cli.h"
#include "app/setup_lock.h"
#include "app/setup_log.h"
#include "app/step_outcome.h"
#include "app/version.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/services/elevation.h"
#include "platform/shell.h"
#include "platform/system/files.h"
#include "service/control.h"

namespace qm::app {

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
    if (auto failure = readOutcome().failure) return Error::New(*failure);
    if (ran && done && done()) return {};
    return Error::Wrapped("it did not complete", status.error());
  }
  if (!status.ok()) return platform::sudoAdvice(status.error(), named.empty() ? program : named, args);
  if (*status != 0) return stepFailure(before, *status);
  return {};
}

ui::SetupOps setupOps(const std::string& ownPath, const SetupState& state, const std::string& image,
                      const std::string& config) {
  ui::SetupOps ops;
  ops.Version = programVersion();
  ops.Location = state.paths.Dir;
  if (state.installed) ops.InstalledVersion = state.installed->Version.empty() ? "(unknown)" : state.installed->Version;
  // Unknown counts as not installed here: the step itself then says why it cannot be told.
  ops.ServiceInstalled = service::Installed().value_or(false);
  ops.StartMenu = state.installed ? pathExists(state.paths.Shortcut) : true;
  ops.Install = [ownPath, image, installed = state.installed.has_value(), location = ops.Location,
                 config](const ui::InstallChoices& c) -> Error {
    std::vector<std::string> args = {"-install", c.Service ? "-with-service" : "-without-service",
                                     c.StartMenu ? "-start-menu" : "-no-start-menu"};
    for (const std::string& a : configArgs(config)) args.push_back(a);
    const ServiceChoice choice = c.Service ? ServiceChoice::Want : ServiceChoice::Remove;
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
      Error e = logOutcome(l.log, installApp(image, choice, requested, c.StartMenu, l.log, config), kInstalledLine);
      l.close();
      return e;
    }
    // Looked at as this user before the prompt asks for the administrator's password (the root
    // step looks again, and its look is the one that counts).
    if (setupStepRunning()) return Error::New(kAnotherStep);
    if (auto paths = setup::DefaultPaths(); paths.ok()) QM_RETURN_IF_ERROR(setup::CheckStartMenu(*paths, c.StartMenu));
    QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::HeldFile> held, platform::holdFile(image));
    return elevated(held->Path(), args, ownPath, [] { return readOutcome().EndsWith(kInstalledLine); });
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
