// One self-update of the installed copy, as its window runs one, for the update tests: in the
// test's process as root, and in a program of its own (self_update) as the standard user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/update_cli.h"
#include "app/version.h"
#include "config/paths.h"
#include "core/app.h"
#include "setup/setup.h"
#include "support/settings_file.h"

namespace qm::test {

// The App of the installed copy's window, with the given web site; its settings are made on
// first use and name only a local broker that is not there.
inline Result<std::unique_ptr<core::App>> UpdateApp(const core::AppOptions::WebSite& web) {
  QM_ASSIGN_OR_RETURN(std::string path, config::DefaultPath());
  if (!std::filesystem::exists(path)) {
    if (std::string why = WriteLocalSettings(path, "tcp://127.0.0.1:1"); !why.empty()) return Error::New(why);
  }
  core::AppOptions o;
  o.Path = path;
  o.Version = app::programVersion();
  o.Logf = Logf([](const std::string&) {});
  o.Web = web;
  return core::App::NewWithOptions(o);
}

// One update of the installation at `paths`; its steps go to `steps`, and `ended` tells that it
// would have ended the process.
inline Error OneUpdate(const core::AppOptions::WebSite& web, const setup::Paths& paths, std::vector<std::string>& steps,
                       bool& ended, std::function<void(const std::string&)> beforeRun = {},
                       const Context& ctx = Context::Background(), std::function<void(const std::string&)> onStep = {}) {
  auto a = UpdateApp(web);
  if (!a.ok()) return a.error();
  app::UpdateSeams seams;
  seams.end = [&] { ended = true; };
  seams.beforeRun = std::move(beforeRun);
  Error e = app::updateNow(ctx, **a, paths, [&](const std::string& s) {
    steps.push_back(s);
    if (onStep) onStep(s);
  }, seams);
  (*a)->Close();
  return e;
}

// What an update came to, in one line: its failure (or "updated"), its last step, and whether
// it would have ended the process ("ended") or not ("running").
inline std::string UpdateOutcome(const Error& e, const std::vector<std::string>& steps, bool ended) {
  return (e ? e.Message() : std::string("updated")) + " | " + (steps.empty() ? std::string("(no step)") : steps.back()) +
         " | " + (ended ? "ended" : "running");
}

}  // namespace qm::test
