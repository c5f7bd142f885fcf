#include "app/service_cli.h"

#include <cstdio>

#include "base/format.h"
#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/services/services.h"
#include "service/control.h"
#include "service/install.h"

namespace qm::app {

namespace {

template <class... A>
void out(std::string_view fmt, const A&... a) {
  std::string s = Format(fmt, a...);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

int failed(const Error& e) {
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", e.Message().c_str());
  std::fflush(stderr);
  return 1;
}

std::string rawID(const config::Config& c) { return identity::IDFromPublic(c.Identity().Public); }

}  // namespace

int runInstallService(const std::string& exePath, const std::string& config) {
  out("Installing the Quillomar background service\xE2\x80\xA6\n");
  Logf logf([](const std::string& line) { out("%s\n", line); });
  if (Error e = service::Install(exePath, [&config] { return service::migrateToMachine(config); }, logf)) return failed(e);
  out("Installed and started.\n");
  if (auto machine = config::MachinePath(); machine.ok()) {
    config::Loaded l = config::LoadScoped(*machine, true);
    if (l.config) {
      out("  ID:        %s\n", rawID(*l.config));
      out("  Password:  %s\n", l.config->Password());
      out("This computer is now reachable even when signed out.\n");
    }
  }
  return 0;
}

int runUninstallService() {
  out("Removing the Quillomar background service\xE2\x80\xA6\n");
  if (Error e = service::Uninstall()) return failed(e);
  out("Removed. This computer is reachable only while the app is open.\n");
  return 0;
}

int simpleSvc(const std::function<Error()>& op) {
  if (Error e = op()) return failed(e);
  return 0;
}

int runShowIdentity(const std::string& configFlag, bool machine) {
  std::string path = configFlag;
  if (path.empty()) {
    auto r = config::Resolve();
    if (!r.ok()) return failed(r.error());
    path = r->path;
    machine = r->machine;
  }
  config::Loaded l = config::LoadScoped(path, machine);
  if (!l.config) return failed(l.error);
  out("ID:       %s\n", rawID(*l.config));
  out("Password: %s\n", l.config->Password());
  return 0;
}

Error startStop(const std::function<Error()>& op, const std::string& flag, const ElevateFn& elevate) {
  Error e = op();
  if (!e) return e;
  if (IsPermissionError(e) || platform::ServiceErrorCode(e) == platform::kErrAccessDenied) return elevate({flag});
  return e;
}

Error restartService(const ElevateFn& elevate) {
  QM_ASSIGN_OR_RETURN(bool running, service::Running());
  if (!running) return {};
  QM_RETURN_IF_ERROR(service::StopWait(std::chrono::seconds(15)));
  return startStop(service::Start, "-start-service", elevate);
}

}  // namespace qm::app
