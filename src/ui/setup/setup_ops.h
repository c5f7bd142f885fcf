// What the installer and uninstaller windows are handed: everything that touches the system
// comes in as these operations, filled by the command line.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "base/result.h"

namespace qm::ui {

// The choices the installer window hands its install operation.
struct InstallChoices {
  std::string Dir;         // the folder text, trimmed, for a fresh installation; empty for an update
  bool Service = false;    // keep this computer reachable when signed out
  bool StartMenu = false;  // add Quillomar to the Start menu
};

// The installer window's result: 0 tells the caller to end start-up; kRunUninstalled that the
// user chose to go on with this copy as it is (the caller dismisses the installer for good and
// opens the main window).
using SetupChoice = int;
inline constexpr SetupChoice kRunUninstalled = 1;

// The installer window's operations; an absent one is an empty function.
struct SetupOps {
  std::string Version;           // this program's version
  std::string Location;          // the folder to show and propose
  std::string InstalledVersion;  // the installed copy's version; empty when none is installed
  bool ServiceInstalled = false;
  bool StartMenu = false;        // the Start-menu choice's first state
  // Installs and waits for it.
  std::function<Error(const InstallChoices&)> Install;
  // A folder picked starting at the given folder text: (folder, true), or ("", false).
  std::function<std::pair<std::string, bool>(const std::string&)> Browse;
  // This computer's formatted device ID, its access password, and whether they are known.
  std::function<std::tuple<std::string, std::string, bool>()> Identity;
  // Starts the installed copy.
  std::function<Error()> Launch;
};

// The uninstaller window's operations.
struct UninstallOps {
  bool Installed = false;  // an installed copy exists
  // Removes it (with `removeData`, also this computer's ID, password and saved computers) and
  // waits for it.
  std::function<Error(bool removeData)> Uninstall;
};

}  // namespace qm::ui
