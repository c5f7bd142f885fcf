#include "app/gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/service_cli.h"
#include "app/settings_cli.h"
#include "app/setup_cli.h"
#include "app/startup.h"
#include "app/update_cli.h"
#include "app/version.h"
#include "base/buildinfo.h"
#include "config/paths.h"
#include "config/theme.h"
#include "core/app.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/shell.h"
#include "service/control.h"
#include "ui/kit/frame.h"
#include "ui/kit/picker.h"
#include "ui/kit/theme.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/setup/setup_window.h"
#include "ui/setup/uninstall_window.h"
#include "ui/session/preview_store.h"

namespace qm::app {

void ApplySavedTheme(const Flags& flags) {
  std::string path = flags.config;
  if (path.empty()) {
    auto def = config::DefaultPath();
    if (def.ok()) path = *def;
  }
  ui::SetDark(!path.empty() && config::SavedTheme(path) == "dark");
}

InstallLookup SystemInstallLookup() {
  InstallLookup l;
  l.RegisteredOrDefaultPaths = setup::RegisteredOrDefaultPaths;
  l.Registered = setup::Registered;
  l.IsInstalledCopy = setup::IsInstalledCopy;
  return l;
}

std::pair<bool, SetupState> inspectSetup(const std::string& ownPath, const std::string& version,
                                         const InstallLookup& lookup) {
  SetupState st;
  if (!lookup.RegisteredOrDefaultPaths) return {false, st};
  auto paths = lookup.RegisteredOrDefaultPaths();
  if (!paths.ok()) return {false, st};
  st.paths = *paths;
  if (lookup.Registered) st.installed = lookup.Registered(st.paths);
  if (lookup.IsInstalledCopy && lookup.IsInstalledCopy(st.paths, ownPath)) return {false, st};
  if (st.installed) return {st.installed->Version != version, st};
  return {true, st};
}

std::pair<std::string, bool> setupMarker() {
  auto def = config::DefaultPath();
  if (!def.ok()) return {"", false};
  std::string path = (std::filesystem::path(*def).parent_path() / "no-setup").string();
  struct stat st {};
  return {path, ::stat(path.c_str(), &st) == 0};
}

bool setupDismissed() {
  auto [path, found] = setupMarker();
  return path.empty() || found;
}

void writeSetupMarker() {
  auto [path, found] = setupMarker();
  if (path.empty() || found) return;
  if (platform::MakeDirs(std::filesystem::path(path).parent_path().string(), 0700)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

bool showInstaller(bool offer, const Flags& flags, bool dismissed) {
  return offer && (flags.setup || (!dismissed && flags.connect.empty() && flags.config.empty()));
}

std::string ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string previewsFolder(core::App& app) {
  return (std::filesystem::path(app.Book()->Path()).parent_path() / "previews").string();
}

std::string keptConfig(const std::string& config) {
  if (config.empty()) return "";
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(config, ec);
  return ec ? config : p.lexically_normal().string();
}

ui::ServiceOps serviceOps(core::App& app, const std::string& program, const std::string& relaunchPath,
                          const std::string& config) {
  std::vector<std::string> install = {"-install-service"};
  for (const std::string& a : configArgs(config)) install.push_back(a);
  ElevateFn elevate = [program](const std::vector<std::string>& args) {
    return platform::sudoAdvice(platform::elevateStart(program, args), program, args);
  };
  ui::ServiceOps s;
  s.Supported = true;
  s.Installed = []() -> Result<bool> { return service::PresumedInstalled(); };
  s.Running = [] { return service::Running(); };
  s.Install = [elevate, install] { return elevate(install); };
  s.Uninstall = [elevate] { return elevate({"-uninstall-service"}); };
  s.Start = [elevate] { return startStop(service::Start, "-start-service", elevate); };
  s.Stop = [elevate] { return startStop(service::Stop, "-stop-service", elevate); };
  s.Restart = [elevate] { return restartService(elevate); };
  s.Relaunch = [relaunchPath, config] { relaunch(relaunchPath, configArgs(config)); };
  s.SaveSettings = [cfg = app.Cfg, program](const config::Change& change) {
    return saveSettings(*cfg, change,
                        [program](const std::vector<std::string>& args) { return platform::elevateRun(program, args); });
  };
  return s;
}

void runGUI(core::App& app, const std::string& connect, const std::string& password, const std::string& ownPath,
            std::function<void()> installApp, const std::string& config) {
  ui::SetDark(app.Book()->Theme() == "dark");
  // The sizes of text the windows drew, so that the next run's windows have them rasterised
  // before their first frame; beside the address book, and removed with the user's data.
  ui::KeepFontSizesIn((std::filesystem::path(app.Book()->Path()).parent_path() / "font-sizes").string());

  ui::ManagerOps ops;
  ops.Version = programVersion();
  if (!connect.empty()) ops.Auto = std::make_shared<ui::AutoConnect>(ui::AutoConnect{connect, password});
  ops.Service = serviceOps(app, ownPath, ownPath, config);
  ops.InstallApp = std::move(installApp);
  ops.Previews = ui::NewPreviewStore(previewsFolder(app));
  ops.Files.Pick = [] { return platform::pickFiles("Send files to the remote computer"); };
  if (!ops.Files.ShowFolder) ops.Files.ShowFolder = platform::showFolder;
  ops.OpenURL = platform::openURL;
  ops.Update = updater(app, ownPath, configArgs(config));
  ui::Manage(app, std::move(ops));
}

void runWindowApp(const Flags& flags, std::function<std::unique_ptr<core::App>()> newApp,
                  std::function<std::pair<Error, std::string>()> settingsTrouble) {
  const std::string ownPath = ownExecutable();
  // Named members, not a structured binding: clang 14 cannot capture bindings in a lambda.
  const auto inspected = inspectSetup(ownPath, programVersion(), SystemInstallLookup());
  const auto offer = inspected.first;
  const auto state = inspected.second;
  const bool installer = showInstaller(offer, flags, setupDismissed());
  // The windows' own restarts and installations keep the settings file they were started with.
  const std::string config = keptConfig(flags.config);
  ui::Main([&flags, newApp = std::move(newApp), ownPath, installer, offer, state, config] {
    platform::SetPickerHandler(ui::toolkitPicker());
    if (installer) {
      // The installer is all this run shows unless the user chose to run this copy as it is:
      // then it is dismissed for good and the main window opens.
      if (ui::Setup(setupOps(ownPath, state, "/proc/self/exe", config)) != ui::kRunUninstalled) return;
      writeSetupMarker();
    }
    // The main window's install card starts this copy again with the installer in front.
    std::function<void()> installApp;
    if (offer) {
      std::vector<std::string> args = {"-setup"};
      for (const std::string& a : configArgs(config)) args.push_back(a);
      installApp = [ownPath, args] { relaunch(ownPath, args); };
    }
    std::unique_ptr<core::App> app = newApp();
    runGUI(*app, flags.connect, flags.password, ownPath, std::move(installApp), config);
  }, [&settingsTrouble](const std::string& why) { NoDisplay(why, settingsTrouble()); });
}

void runUninstallWindow(const std::string& ownPath) {
  ui::Main([ownPath] {
    platform::SetPickerHandler(ui::toolkitPicker());
    ui::Uninstall(uninstallOps(ownPath));
  });
}

}  // namespace qm::app
