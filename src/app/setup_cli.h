// The steps that install and remove the program: from the command line (-install,
// -uninstall -quiet), inside a window's own process when it has administrator rights, or in an
// elevated run of the executable that a window starts and waits for. A failed step ends the
// setup log with an "error: " line, from which a waiting caller reads the failure.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "setup/setup.h"
#include "ui/setup/setup_ops.h"

namespace qm::app {

// What start-up learns about an installation.
struct SetupState {
  setup::Paths paths;                      // as RegisteredOrDefaultPaths gives them
  std::optional<setup::Info> installed;    // the registered installation, when there is one
};

// What -install does with the background service.
enum ServiceChoice { kLeaveService = 0, kWantService = 1, kRemoveService = 2 };

// Installs `source` (the running executable, or another copy of it): into the installed folder,
// else the requested one, else the default; with the service kept, re-pointed, removed or
// installed as `choice` says. A service installed here takes its settings, when there are no
// machine-wide ones yet, from `config` (-config), else from the per-user file.
Error installApp(const std::string& source, int choice, const std::string& requested, std::optional<bool> wish,
                 const Logf& log, const std::string& config = "");
// Removes the service, the program and, with `removeData`, the settings (after running
// `beforeData`, when given). Run by the installed copy itself, a temporary copy of it finishes
// the removal once this process has ended.
Error uninstallApp(bool removeData, const Logf& log, const std::function<void()>& beforeData);

struct SetupLogger {
  Logf log;                    // each line into "setup.log" and, without date, on standard output
  std::function<void()> close; // the process logger back on standard error, the file closed
};
// Opens (truncating) "setup.log" in the machine-wide folder for the process logger.
SetupLogger setupLogger();
// The setup log of a step run in a window's own process: each line into "setup.log" (truncated
// first, dated as the process logger dates its lines) and into the process logger, which keeps
// writing to the window's log.
SetupLogger setupLoggerHere();

// The failure the last "error: " line of the setup log names; "it did not complete" without one.
Error setupError();
// The setup log as it is before a step runs, so that only what that step wrote counts.
struct SetupLogMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const SetupLogMark& o) const;
};
SetupLogMark markSetupLog();
// The failure of a step that ended with `status` (not 0): setupError when the step wrote the log
// (it is no longer as `before`) and ended by itself; else "it did not complete".
Error stepFailure(const SetupLogMark& before, int status);
// Runs `program` elevated with `args` and waits: a declined prompt is its failure, a non-zero
// status the failure that run wrote into the setup log.
// `named` is how a person would run `program` (for the advice of a computer without a prompt),
// when `program` is a held copy. A step still running when the wait's limit has passed is
// waited for while it holds the setup lock (setup_lock.h); then the failure its log names, or
// success when `done` says the step did what it was for, or "it did not complete".
Error elevated(const std::string& program, const std::vector<std::string>& args, const std::string& named = "",
               const std::function<bool()>& done = nullptr);

// This computer's grouped device ID and access password, when the background service is
// installed and the machine-wide settings load.
struct MachineIdentity {
  std::string id, password;
  bool available = false;
};
MachineIdentity machineIdentity();

// -install and -uninstall -quiet: the exit status (0, or 1 after an "error: " line).
int runInstallApp(const std::string& source, int choice, const std::string& requested, std::optional<bool> wish,
                  const std::string& config = "");
int runUninstallApp(bool removeData);

// The installer window's operations for this executable (`ownPath`) and what start-up learnt of
// the installation. The program installed is `image`, the running program's file (also once the
// file at `ownPath` was moved or deleted): with administrator rights the steps run in this
// process (writing the setup log and this process's own), otherwise in an elevated run of a
// held copy of `image` that they wait for. A window started with -config `config` hands it on to
// the installation (the background service's settings) and to the installed copy it starts.
ui::SetupOps setupOps(const std::string& ownPath, const SetupState& state,
                      const std::string& image = "/proc/self/exe", const std::string& config = "");
// The uninstaller window's operations, the same way.
ui::UninstallOps uninstallOps(const std::string& ownPath);

// Deletes the folder of the settings file with everything in it, only when it is named
// "quillomar"; links in it are removed, never followed.
Error removeDataDir(const std::string& settingsPath);
// The machine-wide, or this user's, settings folder and data-protection key folder.
void removeMachineData(const Logf& log = {});
void removeUserData(const Logf& log = {});

}  // namespace qm::app
