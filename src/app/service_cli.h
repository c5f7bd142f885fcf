// The command-line steps on the background service (-install-service, -uninstall-service,
// -start-service, -stop-service, -show-identity), and switching the service on and off for a
// window, with elevation where the service manager refuses the caller.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::app {

// Each gives the exit status: 0, or 1 after an "error: " line on standard error.
// -install-service; the machine-wide settings, when there are none yet, are made from `config`
// (-config: the settings file the asking window runs on), else from the per-user file.
int runInstallService(const std::string& exePath, const std::string& config = "");
// -uninstall-service.
int runUninstallService();
int simpleSvc(const std::function<Error()>& op);
int runShowIdentity(const std::string& configFlag, bool machine);

// Runs the program elevated with the arguments, not waiting (platform::elevateStart).
using ElevateFn = std::function<Error(const std::vector<std::string>&)>;

// Runs `op` (the service's Start or Stop); when the service manager refuses it for lack of
// rights, runs this executable elevated with `flag` instead and gives that call's result.
Error startStop(const std::function<Error()>& op, const std::string& flag, const ElevateFn& elevate);
// Stops a running service, waiting up to 15 seconds, and starts it again as startStop does.
Error restartService(const ElevateFn& elevate);

}  // namespace qm::app
