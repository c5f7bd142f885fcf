// Start-menu shortcuts. Here a shortcut is a freedesktop desktop entry (a ".desktop" file in an
// applications folder), which the desktops' menus list: its Name is the file's name without
// ".desktop", it starts the target in the working folder, and the menus show the icon it names
// from the icon theme (where a shortcut on Windows shows the program's own icon).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop.h"

namespace qm::platform {

struct ShellLink {
  std::string Target;       // the program, an absolute path
  std::string WorkingDir;   // where it starts
  std::string Description;  // the menu's tooltip
  std::string Icon;         // an icon of the theme (InstallIcon), by name; empty: none
  std::vector<std::string> Categories;  // the menus' sections for it
  std::string WMClass;      // the window class of the program's windows (StartupWMClass); empty: none
};

// The icon theme's folders an icon is put in are those of kIconSizes.
// PNG bytes of the icon at px x px pixels.
using IconPainter = std::function<Result<std::string>(int px)>;

// The entry and its icons are for every user and written by root: each goes into a folder held
// open as OpenRootOnlyFolder (held_folder.h) opens it, so a folder on the way that others could
// change (or a link there) refuses the file, in a sentence that names that folder, and nothing
// is written or deleted through it. The refusal keeps its Exposed value.

// Puts the icon `name` into the all-users icon theme (IconThemeAllUsers): one PNG file a size of
// kIconSizes, "<size>x<size>/apps/<name>.png", each written atomically and readable by everyone.
Error InstallIcon(const std::string& name, const IconPainter& paint);
// Takes those files away again, each from the folder it was written into, reached the same
// way; one that is not there is no failure. Every size is tried; the first failure is given.
Error RemoveIcon(const std::string& name);

// The entry's text for a shortcut file named `name` (without ".desktop").
std::string DesktopEntry(const std::string& name, const ShellLink& link);

// Writes the shortcut `path` (a name ending in ".desktop") atomically, readable by everyone,
// making its folder when it is missing.
Error CreateShellLink(const std::string& path, const ShellLink& link);
// Deletes it; one that is not there is no failure.
Error RemoveShellLink(const std::string& path);

// Whether the entry `path` and the icon `icon` (empty: none) could be written and deleted, as
// the functions above would look (nothing is made or changed): their refusal, else nothing.
// Folders not made yet pass, as what root makes is root's.
Error CheckShellLinkFolders(const std::string& path, const std::string& icon);

}  // namespace qm::platform
