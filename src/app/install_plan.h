// Deciding an installation: the folder it goes into, whether it gets a Start-menu entry, and
// whether the folder is a custom one (which is protected on every installation).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace qm::app {

// What an installation does with the background service: keeps it as it is (re-pointed at the
// installed program when there is one; -install alone), wants it (-with-service) or removes it
// (-without-service).
enum class ServiceChoice { Leave, Want, Remove };

struct InstallPlan {
  std::string Target;      // the folder to install into
  bool StartMenu = false;  // add the Start-menu entry (else remove it)
  bool Custom = false;     // the target is not the default folder
};

// `requested` may be empty (no -dir); `wish` is the Start-menu wish, unset when not given.
// Installed elsewhere, a requested folder that is not the installed one is refused; installed,
// the target is the installed folder; otherwise the requested folder (CheckDir must accept it
// unless it is the default one), else the default.
Result<InstallPlan> planInstall(const std::string& defaultDir, const std::string& installedVersion,
                                const std::string& installedDir, bool installed, bool shortcutExists,
                                const std::string& requested, std::optional<bool> wish);

}  // namespace qm::app
