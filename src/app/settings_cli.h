// The settings hand-over: a change of the access password or the input permission that this
// process may not write to the machine-wide settings is handed, through a change-request file,
// to an elevated run of this executable (-apply-settings), which applies it. And starting the
// program again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/change.h"

namespace qm::config {
class Config;
}

namespace qm::app {

// Runs this executable elevated with the arguments and waits: (exit status, error).
using ElevatedRun = std::function<Result<int>(const std::vector<std::string>&)>;

// Applies the change to the store; only when that is refused for lack of rights, hands it over
// and reloads the store, succeeding once the store holds the change.
Error saveSettings(config::Config& store, const config::Change& change, const ElevatedRun& run);
// Writes the change into a new change-request file in the per-user settings folder, runs the
// elevated step on it for `settingsPath`, and removes the file on every way out.
Error handOver(const std::string& settingsPath, const config::Change& change, const ElevatedRun& run);
// The elevated step (-apply-settings): 0, or 1 after an "error: " line. Only a change-request
// file of the user who asked for the elevation is taken.
int runApplySettings(const std::string& configFlag, const std::string& changePath);

// Starts the executable with the arguments on its own: a session of its own, nothing waited for.
Error startDetached(const std::string& exePath, const std::vector<std::string>& args);

// Starts the executable with the arguments on its own (startDetached) and, once it has started,
// ends this process with status 0. With an empty path, or when
// it cannot start, returns and nothing happens.
void relaunch(const std::string& exePath, const std::vector<std::string>& args);
// The arguments that hand a window's settings file on to a program it starts: "-config" and the
// file, or none for the default settings.
std::vector<std::string> configArgs(const std::string& config);

}  // namespace qm::app
