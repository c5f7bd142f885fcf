// The installed copy's self-update: the newest release's installer is downloaded into a private
// folder, held against changes, checked against the signed release notice, run with -install
// (elevated when this process lacks administrator rights) and waited for; then the newly
// installed executable is started and this process ends. Copies that are not the installed one
// get no update function: they point to the download page instead.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "setup/setup.h"

namespace qm::core {
class App;
}

namespace qm::app {

using UpdateProgress = std::function<void(const std::string&)>;
// Ending `ctx` (the main window closing) abandons the update at once: see updateNow.
using UpdateFn = std::function<Error(const Context& ctx, UpdateProgress)>;

// The update function of the copy at `ownPath`: empty unless it is the installed copy. It
// captures the installation's paths as they are now; the new version starts with `args` (a
// window's -config).
UpdateFn updater(core::App& app, const std::string& ownPath, std::vector<std::string> args = {});

// The user's folder for downloaded updates, made private (0700) and emptied of what it held.
Result<std::string> updateDir();

// Ends this process with status 0 once the new version runs, without running destructors.
void endForNewVersion();

// Test seams of an update: how it ends this process, and a look at the download between its
// check and its run.
struct UpdateSeams {
  std::function<void()> end = endForNewVersion;
  std::function<void(const std::string& download)> beforeRun;
};

// Downloads, checks and installs the newest release, then starts the executable of `paths` (with
// `args`) and ends this process. Reports its steps through `progress`. On success it does not return
// (unless the seams' end does, and then it gives no failure).
// When `ctx` ends first, it gives the context's failure without delay: a download is abandoned
// and leaves nothing in the updates folder; an installer already started finishes by itself,
// but nothing is started after it.
Error updateNow(const Context& ctx, core::App& app, const setup::Paths& paths, const UpdateProgress& progress,
                const UpdateSeams& seams = {}, const std::vector<std::string>& args = {});

// The result of `wait` (waiting for another process), unless `ctx` ends first: then the
// context's failure at once, and the process is left to end by itself (the thread that waits
// for it holds nothing but what `wait` owns).
Result<int> waitUnlessDone(const Context& ctx, std::function<Result<int>()> wait);

}  // namespace qm::app
