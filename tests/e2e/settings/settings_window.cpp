// The window application of the program, its App given the account service and the web site
// of the test's own through the App's seams (the address, and the certificate to trust for it,
// in QUILLOMAR_E2E_ACCOUNT_URL and QUILLOMAR_E2E_ACCOUNT_CA, the site in QUILLOMAR_E2E_WEB_URL):
// a build of the program names none of its own. Everything else is the program's window
// application as it runs: its flags, its App on the per-user settings file (or -config), its
// main window with the operations it is handed. Log lines, and the pages it would open, go to
// standard error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/gui.h"
#include "base/buildinfo.h"
#include "config/paths.h"
#include "core/app.h"
#include "platform/flags.h"
#include "platform/shell.h"

using namespace qm;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  app::Flags flags;
  platform::FlagSet fs("settings_window");
  app::DefineFlags(fs, flags);
  auto parsed = fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != platform::FlagSet::Outcome::Ok) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    return 2;
  }
  app::ApplySavedTheme(flags);
  // Pages of the site are not opened here: the test reads which were asked for.
  platform::SetShellOpener([](const std::string& verb, const std::string& target) {
    std::fprintf(stderr, "settings_window: %s %s\n", verb.c_str(), target.c_str());
  });
  app::runWindowApp(flags, [&flags]() -> std::unique_ptr<core::App> {
    core::AppOptions o;
    if (!flags.config.empty()) {
      o.Path = flags.config;
    } else {
      auto path = config::DefaultPath();
      if (!path.ok()) {
        std::fprintf(stderr, "settings_window: %s\n", path.error().Message().c_str());
        std::exit(1);
      }
      o.Path = *path;
    }
    o.Logf = Logf([](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    o.Version = std::string(build::kVersion);
    o.Account = core::AppOptions::AccountService{env("QUILLOMAR_E2E_ACCOUNT_URL"), env("QUILLOMAR_E2E_ACCOUNT_CA")};
    o.Web = core::AppOptions::WebSite{env("QUILLOMAR_E2E_WEB_URL"), "", ""};
    auto made = core::App::NewWithOptions(std::move(o));
    if (!made.ok()) {
      std::fprintf(stderr, "settings_window: %s\n", made.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*made);
  }, [] { return std::pair<Error, std::string>{}; });
}
