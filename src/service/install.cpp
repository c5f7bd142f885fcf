#include "service/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/services/elevation.h"
#include "platform/folders.h"
#include "platform/system/protected.h"
#include "platform/system/security.h"
#include "platform/services/manager_unit.h"
#include "platform/session_user.h"
#include "platform/services/services.h"
#include "service/control.h"
#include "service/supervisor.h"

namespace qm::service {

namespace {

using platform::ServiceErrorCode;

Error refuse(const std::string& what, const std::string& why) {
  return Errorf("%s can be changed by others than the administrators (%s): install Quillomar first "
                "(quillomar -install), then install the background service from the installed copy",
                what, why);
}

// The resolved path of `path` once it and every folder above it pass.
Result<std::string> checkOne(const std::string& what, const std::string& path) {
  auto real = platform::CheckRootOnly(path);
  if (!real.ok()) {
    if (const auto* x = real.error().As<platform::Exposed>()) return refuse(what, x->why);
    return real.error();
  }
  return real;
}

}  // namespace

std::string binaryPath(const std::string& exePath) { return platform::QuoteArg(exePath) + " -service"; }

std::vector<std::string> managerCommand(const std::string& exePath) { return {exePath, kServiceManagerFlag}; }

Result<std::string> checkProtected(const std::string& exePath) { return checkOne(exePath, exePath); }

Error checkProtectedBefore(const std::string& exePath, bool toBeProtected) {
  const std::string folder = std::filesystem::path(exePath).parent_path().string();
  struct stat st{};
  const bool itself = !toBeProtected && ::lstat(folder.c_str(), &st) == 0;
  auto way = platform::CheckRootOnlyFolder(folder, itself);
  if (!way.ok()) {
    if (const auto* x = way.error().As<platform::Exposed>()) {
      return Errorf("%s can be changed by others than the administrators (%s), so the background service cannot "
                    "run from %s",
                    x->path, x->why, folder);
    }
    return way.error();
  }
  // What the unit will name must be a command a unit can hold.
  return platform::ManagerUnitText(managerCommand(exePath)).error();
}

Error Install(const std::string& exePath, const std::function<Error()>& prepare, const Logf& logf) {
  auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess);
  if (!m.ok()) return accessHint(m.error());
  if ((*m)->Open(kServiceName, platform::kServiceQueryStatus).ok()) {
    return Error::New("the background service is already installed");
  }
  // The path the check resolved is the one the service runs, so no link can be turned later.
  QM_ASSIGN_OR_RETURN(std::string program, checkProtected(exePath));
  if (prepare) QM_RETURN_IF_ERROR(prepare());
  // The service starts with the manager, and the manager with the computer.
  if (Error e = platform::EnableManagerUnit(managerCommand(program))) {
    return Errorf("the service manager could not be set to start with the computer: %w", e);
  }
  auto undo = [](Error e) {
    (void)platform::DisableManagerUnit();
    return e;
  };

  platform::ServiceConfig cfg;
  cfg.Type = platform::kServiceOwnProcess;
  cfg.StartType = platform::kStartAuto;
  cfg.ErrorControl = 0;
  cfg.Account = "LocalSystem";
  cfg.BinaryPath = binaryPath(program);
  cfg.DisplayName = kDisplayName;
  cfg.Description = kDescription;
  auto h = (*m)->Create(kServiceName, cfg, platform::kServiceAllAccess);
  if (!h.ok()) return undo(accessHint(h.error()));
  (void)(*h)->SetFailureActions(
      {86400, {{platform::kActionRestart, 5000}, {platform::kActionRestart, 5000}, {platform::kActionRestart, 15000}}});
  if (Error e = allowUsersStartStop()) {
    logf("install: could not grant start/stop to users (the toggle will ask for admin): %v", e);
  } else {
    logf("install: granted start/stop to signed-in users");
  }
  if (Error e = (*h)->Start()) {
    (void)(*h)->Delete();
    return undo(Errorf("the service was created but would not start: %w", e));
  }
  return {};
}

Error Uninstall() {
  auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess);
  if (!m.ok()) return accessHint(m.error());
  auto h = (*m)->Open(kServiceName, platform::kServiceQueryStatus | platform::kServiceStop | platform::kDelete);
  // Nothing to remove but what starts the manager for it.
  if (!h.ok()) return platform::DisableManagerUnit();
  auto st = (*h)->QueryStatus();
  if (st.ok() && st->State != platform::kServiceStopped) {
    // A service still starting takes no control yet (one the manager has just started with
    // itself, for the root step that started it to remove): asked again while it polls.
    auto stop = [&] {
      auto r = (*h)->Control(platform::kControlStop);
      return r.ok() || platform::ServiceErrorCode(r.error()) != platform::kErrServiceCannotAcceptCtrl;
    };
    bool sent = stop();
    for (int i = 0; i < 50; ++i) {
      auto now = (*h)->QueryStatus();
      if (!now.ok() || now->State == platform::kServiceStopped) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!sent) sent = stop();
    }
  }
  QM_RETURN_IF_ERROR((*h)->Delete());
  return platform::DisableManagerUnit();
}

Error SetExecutable(const std::string& exePath) {
  auto s = openService(platform::kServiceChangeConfig);
  if (!s.ok()) return accessHint(s.error());
  QM_ASSIGN_OR_RETURN(std::string program, checkProtected(exePath));
  platform::ServiceConfigChange c;
  c.BinaryPath = binaryPath(program);
  QM_RETURN_IF_ERROR(accessHint(s->service->ChangeConfig(c)));
  return platform::EnableManagerUnit(managerCommand(program));
}

Error allowUsersStartStop() {
  QM_ASSIGN_OR_RETURN(platform::SecurityDescriptor sd, platform::ParseSDDL(kServiceSDDL));
  if (!sd.Dacl) return platform::ServiceFailure(platform::kErrObjectNotFound);
  QM_ASSIGN_OR_RETURN(OpenService s, openService(platform::kWriteDac));
  return s.service->SetSecurity(*sd.Dacl);
}

Error migrateToMachine(const std::string& from) {
  QM_ASSIGN_OR_RETURN(std::string machine, config::MachinePath());
  struct stat st{};
  if (::stat(machine.c_str(), &st) == 0) return {};
  std::shared_ptr<config::Config> own;
  auto load = [&]() -> Error {
    std::string user = from;
    if (user.empty()) {
      QM_ASSIGN_OR_RETURN(user, config::DefaultPath());
    }
    config::Loaded l = config::LoadScoped(user, false);
    if (!l.config) return l.error;
    own = l.config;
    return {};
  };
  // An elevated run installs for the user who asked: their settings, read (or made) as that
  // user, so that their secrets open with their key and nothing they could not read
  // themselves is copied. Only the machine-wide file is written with administrator rights.
  // When who asked cannot be confirmed, nobody's ID and password become the computer's: not
  // root's own, which every local user could then read, nor a user's named by a variable.
  const platform::Requester requester = platform::ElevationRequester();
  if (!requester) {
    return Errorf("no user's ID and password were made this computer's, because %w", platform::ErrRequesterUnknown);
  }
  if (*requester != ::geteuid()) {
    QM_ASSIGN_OR_RETURN(platform::User u, platform::LookupUser(*requester));
    QM_RETURN_IF_ERROR(platform::RunAsUser(u, load));
  } else {
    QM_RETURN_IF_ERROR(load());
  }
  return own->SaveAs(machine, true);
}

}  // namespace qm::service
