// Starting the service manager with the computer where systemd is the init: a unit whose
// command runs the manager (Type=notify: it serves in the foreground and says when it does),
// enabled as `systemctl enable` enables it, through its link in multi-user.target.wants. Both
// files lie below the redirecting root like every other machine file. Where systemd is not the
// init they do nothing, and the first administrator's program that needs the manager starts it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {

inline constexpr const char* kManagerUnitName = "quillomar-service-manager.service";

// etc/systemd/system/quillomar-service-manager.service, and its link in
// etc/systemd/system/multi-user.target.wants.
std::string ManagerUnitPath();
std::string ManagerUnitLink();

// The unit's text for `command` (the program by its full path, then its arguments, each
// written as systemd reads it back). Fails for a command that no unit can name: a program not
// given in full or whose path holds a quote or a backslash, or a word that is not UTF-8 or
// holds a control character.
Result<std::string> ManagerUnitText(const std::vector<std::string>& command);

// Writes the unit (0644, whole or not at all, never through a link) and its link, then has
// systemd read its units again when it is this computer's init and the root is the real one.
Error EnableManagerUnit(const std::vector<std::string>& command);
// Takes the link and the unit away (neither being there is no failure), and tells systemd so
// in the same way.
Error DisableManagerUnit();

}  // namespace qm::platform
