// Start-menu shortcuts. Here a shortcut is a freedesktop desktop entry (a ".desktop" file in an
// applications folder), which the desktops' menus list: its Name is the file's name without
// ".desktop", and it starts the target in the working folder.
#pragma once

#include <string>

#include "base/result.h"

namespace qm::platform {

struct ShellLink {
  std::string Target;       // the program, an absolute path
  std::string WorkingDir;   // where it starts
  std::string Description;  // the menu's tooltip
};

// The entry's text for a shortcut file named `name` (without ".desktop").
std::string DesktopEntry(const std::string& name, const ShellLink& link);

// Writes the shortcut `path` (a name ending in ".desktop") atomically, readable by everyone.
// Its folder must exist.
Error CreateShellLink(const std::string& path, const ShellLink& link);

}  // namespace qm::platform
