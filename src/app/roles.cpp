#include "app/roles.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "app/cli.h"
#include "app/gui.h"
#include "app/service_cli.h"
#include "app/settings_cli.h"
#include "app/setup_cli.h"
#include "app/startup.h"
#include "app/version.h"
#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "platform/services/services.h"
#include "platform/time_scale.h"
#include "service/control.h"
#include "service/copied.h"
#include "service/install.h"
#include "service/supervisor.h"
#include "service/worker.h"
#include "setup/setup.h"

namespace qm::app {

namespace {

// The settings file a role with an App opens: -config, else the machine-wide file where there
// is one, else the user's own.
Result<config::Resolved> settingsFile(const Flags& flags) {
  if (!flags.config.empty()) return config::Resolved{flags.config, false};
  return config::Resolve();
}

// Whether the window application could start with its settings, checked where it has no
// window to start: the failure and the file it concerns (none for a file not made yet).
std::pair<Error, std::string> settingsTrouble(const Flags& flags) {
  auto r = settingsFile(flags);
  if (!r.ok()) return {r.error(), ""};
  struct stat st{};
  if (::stat(r->path.c_str(), &st) != 0) return {{}, r->path};
  return {config::LoadScoped(r->path, r->machine).error, r->path};
}

// Builds the App of the window application, the probe and the headless host, or ends the
// process through Fatal.
std::unique_ptr<core::App> newApp(const RoleCall& c) {
  core::AppOptions o;
  {
    auto r = settingsFile(c.flags);
    if (!r.ok()) Fatal(c.console, r.error());
    o.Path = r->path;
    o.Machine = r->machine;
  }
  const bool serviceInstalled = service::PresumedInstalled();
  if (!c.console) openWindowLog(o.Path);
  o.Machine = o.Machine || serviceInstalled;
  o.ServiceManaged = serviceInstalled;
  o.Logf = ProcessLogger::Get().Func();
  o.Version = programVersion();
  if (c.program.amendApp) c.program.amendApp(o);
  const std::string path = o.Path;
  auto app = core::App::NewWithOptions(std::move(o));
  if (!app.ok()) Fatal(c.console, app.error(), path);
  return std::move(*app);
}

int version(const RoleCall&) {
  std::printf("quillomar %s\n", programVersion().c_str());
  return 0;
}

int finishUninstall(const RoleCall& c) {
  // Its work is what a removal leaves: a shutdown that ends the window it waits for gives it
  // the moment to finish, not the end.
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  setup::Finish(c.flags.finishUninstall, platform::Scaled(std::chrono::seconds(120)), true);
  return 0;
}

int copiedFiles(const RoleCall&) { return service::runCopiedFilesStep(stdout); }
int copyFiles(const RoleCall&) { return service::runCopyFilesStep(0, stdout); }

int serviceManager(const RoleCall& c) { return c.program.serviceManager ? c.program.serviceManager() : 1; }

int serviceRole(const RoleCall& c) {
  LogTo("service.log");
  Logf logf = ProcessLogger::Get().Func();
  service::handler h(c.ownPath, logf);
  if (Error e = platform::RunService(service::kServiceName, h)) {
    logf("%v", e);
    return 1;
  }
  return 0;
}

int worker(const RoleCall& c) {
  LogTo("worker.log");
  Logf logf = ProcessLogger::Get().Func();
  Error e = service::RunWorker(c.flags.config, logf);
  logf("%v", e);
  return 1;
}

int install(const RoleCall& c) {
  // The running file itself is what is copied, also when it runs from a held copy that has no
  // path of its own (a self-update's installer).
  return runInstallApp("/proc/self/exe", InstallChoice(c.flags), c.flags.dir, StartMenuWish(c.flags), c.flags.config);
}

int uninstallQuiet(const RoleCall& c) { return runUninstallApp(c.flags.removeData); }
int uninstallWindow(const RoleCall& c) { runUninstallWindow(c.ownPath); }
int installService(const RoleCall& c) { return runInstallService(c.ownPath, c.flags.config); }
int uninstallService(const RoleCall&) { return runUninstallService(); }
int startService(const RoleCall&) { return simpleSvc(service::Start); }
int stopService(const RoleCall&) { return simpleSvc(service::Stop); }
int applySettings(const RoleCall& c) { return runApplySettings(c.flags.config, c.flags.applySettings); }
int showIdentity(const RoleCall& c) { return runShowIdentity(c.flags.config, c.flags.machine); }

int probe(const RoleCall& c) {
  const Flags& f = c.flags;
  if (int bad = checkProbeID(f.probe)) return bad;
  auto app = newApp(c);
  app->RelayOnly = f.relayOnly;
  ProbeArgs a{f.probe, f.password, f.out, f.watch, f.fetch, f.send, f.paste};
  int status = runProbe(*app, a);
  app->Close();
  return status;
}

int headless(const RoleCall& c) {
  blockInterrupts();  // before the App starts its threads, so Ctrl+C reaches the waiting role
  auto app = newApp(c);
  return runHeadless(*app);
}

int window(const RoleCall& c) {
  runWindowApp(c.flags, [&c] { return newApp(c); }, [&c] { return settingsTrouble(c.flags); });
}

constexpr bool kEarly = true, kLate = false;

// In the order the flags are tested: where an earlier row applies, a later flag is ignored
// (-probe with -headless runs the probe; -install with -uninstall installs).
constexpr RoleRow kRoles[] = {
    {Role::Version, "version", {"version"}, [](const Flags& f) { return f.version; }, kEarly, version},
    {Role::FinishUninstall, "finish-uninstall", {}, [](const Flags& f) { return !f.finishUninstall.empty(); }, kEarly,
     finishUninstall},
    {Role::CopiedFiles, "copied-files", {}, [](const Flags& f) { return f.copiedFiles; }, kEarly, copiedFiles},
    {Role::CopyFiles, "copy-files", {}, [](const Flags& f) { return f.copyFiles; }, kEarly, copyFiles},
    {Role::ServiceManager, "service-manager", {}, [](const Flags& f) { return f.serviceManager; }, kLate,
     serviceManager},
    {Role::Service, "service", {}, [](const Flags& f) { return f.service; }, kLate, serviceRole},
    {Role::Worker, "worker", {}, [](const Flags& f) { return f.worker; }, kLate, worker},
    {Role::Install, "install", {"install"}, [](const Flags& f) { return f.install; }, kLate, install},
    {Role::UninstallQuiet, "uninstall -quiet", {"uninstall", "quiet"},
     [](const Flags& f) { return f.uninstall && f.quiet; }, kLate, uninstallQuiet},
    {Role::UninstallWindow, "uninstall", {}, [](const Flags& f) { return f.uninstall; }, kLate, uninstallWindow},
    {Role::InstallService, "install-service", {"install-service"}, [](const Flags& f) { return f.installService; },
     kLate, installService},
    {Role::UninstallService, "uninstall-service", {"uninstall-service"},
     [](const Flags& f) { return f.uninstallService; }, kLate, uninstallService},
    {Role::StartService, "start-service", {"start-service"}, [](const Flags& f) { return f.startService; }, kLate,
     startService},
    {Role::StopService, "stop-service", {"stop-service"}, [](const Flags& f) { return f.stopService; }, kLate,
     stopService},
    {Role::ApplySettings, "apply-settings", {"apply-settings"}, [](const Flags& f) { return !f.applySettings.empty(); },
     kLate, applySettings},
    {Role::ShowIdentity, "show-identity", {"show-identity"}, [](const Flags& f) { return f.showIdentity; }, kLate,
     showIdentity},
    {Role::Probe, "probe", {"probe"}, [](const Flags& f) { return !f.probe.empty(); }, kLate, probe},
    {Role::Headless, "headless", {"headless"}, [](const Flags& f) { return f.headless; }, kLate, headless},
    {Role::Window, "window", {}, [](const Flags&) { return true; }, kLate, window},
};

// Every role has its row, at its place.
constexpr bool rowsInOrder() {
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    if (kRoles[i].role != Role(i)) return false;
  }
  return kRoles[std::size(kRoles) - 1].role == Role::Window;
}
static_assert(rowsInOrder(), "the role table lists every Role once, in the enum's order, the window last");

}  // namespace

std::span<const RoleRow> Roles() { return kRoles; }

const RoleRow& RowOf(Role r) { return kRoles[size_t(r)]; }

const char* RoleName(Role r) { return RowOf(r).name; }

bool WantsConsole(const std::vector<std::string>& args) {
  std::set<std::string, std::less<>> names;
  for (const auto& a : args) {
    std::string head = a.substr(0, a.find('='));
    size_t dashes = head.find_first_not_of('-');
    names.insert(dashes == std::string::npos ? std::string() : head.substr(dashes));
  }
  // The parser's help is printed on the console too.
  if (names.count("help") || names.count("h")) return true;
  for (const RoleRow& row : kRoles) {
    bool all = !row.console[0].empty();
    for (std::string_view n : row.console) all = all && (n.empty() || names.count(n));
    if (all) return true;
  }
  return false;
}

Role ChooseRole(const Flags& f) {
  for (const RoleRow& row : kRoles) {
    if (row.chosen(f)) return row.role;
  }
  return Role::Window;
}

}  // namespace qm::app
