// Installing, re-pointing and removing the background service, and the rights that let every
// signed-in user switch it on and off.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

namespace qm::service {

inline constexpr const char* kDisplayName = "Quillomar Remote Access";
inline constexpr const char* kDescription =
    "Lets you reach this computer with Quillomar even when no one is signed in. Remote access still requires this "
    "computer's ID and password.";
// Full control for the system and administrators; signed-in users may also start and stop it,
// interactive users only look and ask.
inline constexpr const char* kServiceSDDL =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCR;;;AU)"
    "(A;;CCLCSWLOCR;;;IU)";

// The flag that runs the program as the service manager.
inline constexpr const char* kServiceManagerFlag = "-service-manager";

// The service's command line for the executable.
std::string binaryPath(const std::string& exePath);
// The command that runs the executable as the service manager.
std::vector<std::string> managerCommand(const std::string& exePath);

// The service runs as the system, and the same program as the service manager, so whoever can
// change it could take over the computer. It must be a file of root's that nobody else may
// write, in folders that are root's and that nobody else may write (a folder that others may
// write counts only with its sticky bit, which keeps them from replacing root's entries). Gives
// the program's resolved path; the failure says what is not, and to install the program first.
Result<std::string> checkProtected(const std::string& exePath);
// What checkProtected will ask of a copy that is not in place yet, so that an installation can
// refuse before it changes anything: the folders above `exePath`'s folder, and that folder
// itself unless it is still to be made root's alone (`toBeProtected`); and that a unit can name
// the copy.
Error checkProtectedBefore(const std::string& exePath, bool toBeProtected);

// Creates and starts the service for `exePath`, and has the service manager (that program too)
// start with the computer. Nothing is created when `prepare` fails, and a service that would
// not start is deleted again.
Error Install(const std::string& exePath, const std::function<Error()>& prepare, const Logf& logf);
// Stops (waiting up to about 5 seconds) and removes the service, and what started the manager
// with the computer for it; success when there is none.
Error Uninstall();
// Points the service, and the manager's start with the computer, at another copy of the
// executable.
Error SetExecutable(const std::string& exePath);
// Gives signed-in users the right to start and stop the service.
Error allowUsersStartStop();
// Makes the machine-wide settings file, when there is none, from the installing user's: `from`
// (the settings file their windows were started with), else their per-user file; in an elevated
// run the user who asked for it, whose file is read (or made) as that user.
Error migrateToMachine(const std::string& from = "");

}  // namespace qm::service
