// The window application's side of the command line: the saved theme before any window opens,
// whether the installer window comes first (the install offer and its no-setup marker), and the
// window task that builds the App and runs the main window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/flags.h"
#include "app/setup_window_ops.h"
#include "base/result.h"
#include "setup/setup.h"
#include "ui/main/main_window.h"

namespace qm::core {
class App;
}

namespace qm::app {

// Sets the process's palette from the theme saved in the settings file that -config names, or
// else the per-user one (start-up, before any role runs).
void ApplySavedTheme(const Flags& flags);

// The installation layout's answers that the install offer needs.
struct InstallLookup {
  std::function<Result<setup::Paths>()> RegisteredOrDefaultPaths;
  std::function<std::optional<setup::Info>(const setup::Paths& paths)> Registered;
  std::function<bool(const setup::Paths& paths, const std::string& ownPath)> IsInstalledCopy;
};
// The lookup of this computer's installation (setup's RegisteredOrDefaultPaths, Registered and
// IsInstalledCopy).
InstallLookup SystemInstallLookup();

// (install offer, state): no offer for the installed copy itself; otherwise an offer when
// nothing is installed or the installed version differs from `version` (exactly).
std::pair<bool, SetupState> inspectSetup(const std::string& ownPath, const std::string& version,
                                         const InstallLookup& lookup);

// The no-setup marker beside the per-user settings file: (its path, whether it exists). The path
// is empty when the per-user folder cannot be determined.
std::pair<std::string, bool> setupMarker();
// True when the marker exists or its path cannot be formed.
bool setupDismissed();
// Writes the marker (an empty 0600 file in a 0700 folder); failures are ignored.
void writeSetupMarker();

// Whether the installer window comes before the main window.
bool showInstaller(bool offer, const Flags& flags, bool dismissed);

// The path of this executable; empty when it cannot be found.
std::string ownExecutable();

// The folder of the saved computers' pictures: "previews" beside the per-user settings file,
// also when the App runs on the machine-wide one.
std::string previewsFolder(core::App& app);

// The background-service operations that the main window is handed: the service manager's
// queries and controls, with `program` run elevated where this process lacks the rights
// (installing, removing, switching, saving the machine-wide settings), and restarting the
// program with `relaunchPath`. The window application passes its own path for both. A window
// started with -config `config` keeps it: the service it installs takes its settings from it,
// and the program starts again with it.
ui::ServiceOps serviceOps(core::App& app, const std::string& program, const std::string& relaunchPath,
                          const std::string& config = "");

// Fills the main window's options and runs it (on the window task); returns once the window is
// destroyed and the App is closed. `config` is the window's -config, absolute (empty: none).
void runGUI(core::App& app, const std::string& connect, const std::string& password, const std::string& ownPath,
            std::function<void()> installApp, const std::string& config = "");

// The -config value as a path that stays right in another process (whose working folder may
// differ): absolute; empty stays empty.
std::string keptConfig(const std::string& config);

// The window application: hands the main thread to the window toolkit, with a window task that
// builds the App with `newApp` and runs the main window. Where the toolkit cannot start (no
// display), `settingsTrouble` says whether the settings would have failed too, and that is what
// is reported (NoDisplay). Never returns.
[[noreturn]] void runWindowApp(const Flags& flags, std::function<std::unique_ptr<core::App>()> newApp,
                               std::function<std::pair<Error, std::string>()> settingsTrouble);

// -uninstall without -quiet: the uninstaller window, whatever else was asked; the process ends
// when it closes. Never returns.
[[noreturn]] void runUninstallWindow(const std::string& ownPath);

}  // namespace qm::app
