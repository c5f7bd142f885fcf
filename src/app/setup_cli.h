// The steps that install and remove the program: from the command line (-install,
// -uninstall -quiet), inside a window's own process when it has administrator rights, or in an
// elevated run of the executable that a window starts and waits for. A failed step ends the
// setup log with an "error: " line, from which a waiting caller reads the failure
// (step_outcome.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/install_plan.h"
#include "base/log.h"
#include "base/result.h"

namespace qm::app {

// Installs `source` (the running executable, or another copy of it): into the installed folder,
// else the requested one, else the default; with the service kept, re-pointed, removed or
// installed as `choice` says. A service installed here takes its settings, when there are no
// machine-wide ones yet, from `config` (-config), else from the per-user file.
Error installApp(const std::string& source, ServiceChoice choice, const std::string& requested,
                 std::optional<bool> wish, const Logf& log, const std::string& config = "");
// Removes the service, the program and, with `removeData`, the settings (after running
// `beforeData`, when given). Run by the installed copy itself, a temporary copy of it finishes
// the removal once this process has ended.
Error uninstallApp(bool removeData, const Logf& log, const std::function<void()>& beforeData);

// Whether anything (a link too) is at `path`.
bool pathExists(const std::string& path);

// -install and -uninstall -quiet: the exit status (0, or 1 after an "error: " line).
int runInstallApp(const std::string& source, ServiceChoice choice, const std::string& requested,
                  std::optional<bool> wish, const std::string& config = "");
int runUninstallApp(bool removeData);

// Deletes the folder of the settings file with everything in it, only when it is named
// "quillomar"; links in it are removed, never followed.
Error removeDataDir(const std::string& settingsPath);
// The machine-wide, or this user's, settings folder and data-protection key folder.
void removeMachineData(const Logf& log = {});
void removeUserData(const Logf& log = {});

}  // namespace qm::app
