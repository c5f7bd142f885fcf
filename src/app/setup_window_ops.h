// What the installer and uninstaller windows do, as the operation records they are given: with
// administrator rights each step runs in the window's own process, otherwise in an elevated
// run of the program that the window waits for and whose outcome it reads from the setup log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "setup/setup.h"
#include "ui/setup/setup_ops.h"

namespace qm::app {

// What start-up learns about an installation.
struct SetupState {
  setup::Paths paths;                      // as RegisteredOrDefaultPaths gives them
  std::optional<setup::Info> installed;    // the registered installation, when there is one
};

// Runs `program` elevated with `args` and waits: a declined prompt is its failure, a non-zero
// status the failure that run wrote into the setup log.
// `named` is how a person would run `program` (for the advice of a computer without a prompt),
// when `program` is a held copy. A step still running when the wait's limit has passed is
// waited for while it holds the setup lock (setup_lock.h); then the failure its log names, or
// success when `done` says the step did what it was for, or "it did not complete".
Error elevated(const std::string& program, const std::vector<std::string>& args, const std::string& named = "",
               const std::function<bool()>& done = nullptr);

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

}  // namespace qm::app
