// The program's entry: flags, console, and the choice of role.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/flags.h"
#include "app/gui.h"
#include "app/service_cli.h"
#include "app/settings_cli.h"
#include "app/setup_cli.h"
#include "app/startup.h"
#include "config/config.h"
#include "core/app.h"
#include "app/version.h"
#include "base/buildinfo.h"
#include "platform/console.h"
#include "config/paths.h"
#include "platform/flags.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "platform/time_scale.h"
#include "platform/services/manager/manager.h"
#include "platform/services/services.h"
#include "service/control.h"
#include "service/copied.h"
#include "service/install.h"
#include "service/supervisor.h"
#include "service/worker.h"
#include "setup/setup.h"
#include "ui/kit/error_box.h"

namespace qm::app {

#ifdef QUILLOMAR_TEST_PROGRAM
#ifdef QUILLOMAR_TEST_VERSION
// Taken by the linker instead of the library's: this test build reports a newer version.
std::string programVersion() { return QUILLOMAR_TEST_VERSION; }
#endif

namespace {
// Only the suite's own builds of the program: the account service and the web site (with its
// release key) of a test.
void testServices(core::AppOptions& o) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (!env("QUILLOMAR_TEST_ACCOUNT_URL").empty()) {
    o.Account = core::AppOptions::AccountService{env("QUILLOMAR_TEST_ACCOUNT_URL"), env("QUILLOMAR_TEST_ACCOUNT_CA")};
  }
  if (!env("QUILLOMAR_TEST_WEB_URL").empty()) {
    o.Web = core::AppOptions::WebSite{env("QUILLOMAR_TEST_WEB_URL"), env("QUILLOMAR_TEST_WEB_CA"),
                                      env("QUILLOMAR_TEST_RELEASE_KEY")};
  }
}
}  // namespace
#endif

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
std::unique_ptr<core::App> newApp(const Flags& flags, bool console) {
  core::AppOptions o;
  {
    auto r = settingsFile(flags);
    if (!r.ok()) Fatal(console, r.error());
    o.Path = r->path;
    o.Machine = r->machine;
  }
  const bool serviceInstalled = service::PresumedInstalled();
  if (!console) openWindowLog(o.Path);
  o.Machine = o.Machine || serviceInstalled;
  o.ServiceManaged = serviceInstalled;
  o.Logf = ProcessLogger::Get().Func();
  o.Version = programVersion();
#ifdef QUILLOMAR_TEST_PROGRAM
  testServices(o);
#endif
  const std::string path = o.Path;
  auto app = core::App::NewWithOptions(std::move(o));
  if (!app.ok()) Fatal(console, app.error(), path);
  return std::move(*app);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  Flags flags;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, flags);

  bool console = WantsConsole(args);
  if (console) platform::AttachConsole();
  // Without a console a failure to start is told in a box of the toolkit's, also before any
  // other window has opened (where no display is, it goes to standard error and the system log).
  platform::SetMessageBoxHandler(ui::toolkitErrorBox());

  auto parsed = fs.Parse(args);
  if (parsed.outcome == platform::FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == platform::FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), fs.Usage().c_str());
    return 2;
  }

  ApplySavedTheme(flags);  // before any role, so every window opens in the saved theme

  Role role = ChooseRole(flags);
  switch (role) {
    case Role::Version:
      std::printf("quillomar %s\n", programVersion().c_str());
      return 0;
    case Role::FinishUninstall:
      // Its work is what a removal leaves: a shutdown that ends the window it waits for gives
      // it the moment to finish, not the end.
      std::signal(SIGTERM, SIG_IGN);
      std::signal(SIGHUP, SIG_IGN);
      setup::Finish(flags.finishUninstall, platform::Scaled(std::chrono::seconds(120)), true);
      return 0;
    case Role::CopiedFiles:
      return service::runCopiedFilesStep(stdout);
    case Role::CopyFiles:
      return service::runCopyFilesStep(0, stdout);
    default:
      break;
  }

  // The roles from here on are handed this executable's path (empty when it cannot be found).
  const std::string ownPath = platform::ExecutablePath().value_or("");
  // The service manager that a root step starts when none answers: the installed copy, so that
  // once the program is installed nothing of the folder it was installed from serves as root;
  // before that, this program itself.
  platform::SetServiceManagerCommand([ownPath] {
    std::string program = ownPath;
    if (auto paths = setup::RegisteredOrDefaultPaths(); paths.ok() && setup::Registered(*paths)) program = paths->Exe();
    return program.empty() ? std::vector<std::string>{} : service::managerCommand(program);
  });
  switch (role) {
    case Role::ServiceManager:
      return platform::RunServiceManager();
    case Role::Service: {
      LogTo("service.log");
      Logf logf = ProcessLogger::Get().Func();
      service::handler h(ownPath, logf);
      if (Error e = platform::RunService(service::kServiceName, h)) {
        logf("%v", e);
        return 1;
      }
      return 0;
    }
    case Role::Worker: {
      LogTo("worker.log");
      Logf logf = ProcessLogger::Get().Func();
      Error e = service::RunWorker(flags.config, logf);
      logf("%v", e);
      return 1;
    }
    case Role::Install:
      // The running file itself is what is copied, also when it runs from a held copy that has
      // no path of its own (a self-update's installer).
      return runInstallApp("/proc/self/exe", InstallChoice(flags), flags.dir, StartMenuWish(flags), flags.config);
    case Role::UninstallQuiet:
      return runUninstallApp(flags.removeData);
    case Role::UninstallWindow:
      runUninstallWindow(ownPath);
    case Role::InstallService:
      return runInstallService(ownPath, flags.config);
    case Role::UninstallService:
      return runUninstallService();
    case Role::StartService:
      return simpleSvc(service::Start);
    case Role::StopService:
      return simpleSvc(service::Stop);
    case Role::ApplySettings:
      return runApplySettings(flags.config, flags.applySettings);
    case Role::ShowIdentity:
      return runShowIdentity(flags.config, flags.machine);
    case Role::Probe: {
      if (int bad = checkProbeID(flags.probe)) return bad;
      auto app = newApp(flags, console);
      app->RelayOnly = flags.relayOnly;
      ProbeArgs a{flags.probe, flags.password, flags.out, flags.watch, flags.fetch, flags.send, flags.paste};
      int status = runProbe(*app, a);
      app->Close();
      return status;
    }
    case Role::Headless: {
      blockInterrupts();  // before the App starts its threads, so Ctrl+C reaches the waiting role
      auto app = newApp(flags, console);
      return runHeadless(*app);
    }
    case Role::Window:
      runWindowApp(flags, [&flags, console] { return newApp(flags, console); }, [&flags] { return settingsTrouble(flags); });
    case Role::Version:
    case Role::FinishUninstall:
    case Role::CopiedFiles:
    case Role::CopyFiles:
      break;  // answered before the executable's path was needed
  }
  return 1;
}

}  // namespace
}  // namespace qm::app

int main(int argc, char** argv) {
  // Before anything else: who asked for a step with administrator rights is known only while
  // the asking process is still there to be checked.
  qm::platform::TakeElevationRequester();
  return qm::app::run(argc, argv);
}
