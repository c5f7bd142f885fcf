// Where the program is installed and how it is put there and taken away: the install folder
// with its one executable, the all-users Start-menu entry and the uninstall registration. The
// executable is copied into place also while an older installed copy runs, and removed also
// while the removal runs from the installed copy itself.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "platform/system/registry.h"
#include "platform/system/shortcut.h"

namespace qm::setup {

inline constexpr const char* kExeName = "quillomar";
inline constexpr const char* kFolderName = "Quillomar";
inline constexpr const char* kShortcutName = "Quillomar.desktop";
inline constexpr const char* kRegPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillomar";
inline constexpr const char* kShortcutDescription = "Remote desktop between your own computers";
// The entry's icon in the icon theme, and the menus' sections it is listed in.
inline constexpr const char* kIconName = "quillomar";
inline constexpr const char* kCategories[] = {"Network", "RemoteAccess"};
// The administrator prompt's own action for the installed program: polkit's prompt for a step
// that runs it names Quillomar, with this message and the entry's icon, instead of the path.
inline constexpr const char* kPromptActionID = "org.quillomar.Quillomar.change";
inline constexpr const char* kPromptMessage =
    "Authentication is required to change Quillomar's installation or its settings for this computer";
// The action's file in polkit's actions folder.
std::string PromptActionFile();
// The action's text for the program at `exe` (the path as the prompt is asked to run it).
std::string PromptAction(const std::string& exe);
// Full access for the system and the administrators, read and execute for users, inherited by
// everything in the folder; nothing inherited from the folder above.
inline constexpr const char* kFolderSDDL =
    "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AU)";

// Where the program is installed.
struct Paths {
  std::string Dir;       // the install folder
  std::string Shortcut;  // the Start-menu entry
  platform::RegRoot RegRoot = platform::RegRoot::LocalMachine;
  std::string RegPath;   // the uninstall registration's key
  // Dir joined with the executable's name.
  std::string Exe() const;
};

// What the uninstall registration says.
struct Info {
  std::string Version;  // "DisplayVersion", possibly empty
  std::string Dir;      // "InstallLocation"
};

// The program-files folder joined with "Quillomar", the all-users applications folder's entry,
// and the registration key.
Result<Paths> DefaultPaths();
// The installation the registration names: there when the key opens, names a folder, and that
// folder holds the executable.
std::optional<Info> Registered(const Paths& paths);
// Where the program is installed, or would be: the default paths, with the registered folder
// when Registered finds an installation.
Result<Paths> RegisteredOrDefaultPaths();
// Whether `exe` is the very file Exe() of the paths.
bool IsInstalledCopy(const Paths& paths, const std::string& exe);
// Whether two folder texts name one folder: equal once cleaned and stripped of trailing "/",
// or else the same folder on the disk.
bool SameDir(const std::string& a, const std::string& b);
// A folder text with redundant separators and dot elements removed, and no trailing "/" (but
// "/" itself).
std::string CleanDir(const std::string& dir);

// Puts the executable `source` in place (left alone when it is the installed file itself), adds
// or removes the Start-menu entry, writes the prompt's action for the executable and the
// registration with `version`. With `icon`,
// the entry shows the pictures it paints, put into the icon theme with it (and taken away
// with it).
Error Install(const Paths& paths, const std::string& source, const std::string& version, bool startMenu,
              const platform::IconPainter& icon = {});
// Whether the Start-menu entry and its icon could be written (`startMenu`) or deleted where
// they go, before anything changes: the refusal Install would meet, else nothing.
Error CheckStartMenu(const Paths& paths, bool startMenu);
// Takes the entry with its icon, the prompt's action, the registration and the executable away:
// (files remain, failures). A running executable is set aside and counts as a remaining file, not as a failure.
std::pair<bool, Error> Remove(const Paths& paths);
// A copy of the running executable in a folder only administrators can write, from which the
// removal is finished once the installed copy has ended.
Result<std::string> StageCleanup();
// Removes the folder's leftovers and the folder, waiting up to `wait` for a set-aside copy to
// end, and after that, `whileRunning`, for as long as another process runs one (the finishing
// step, which nothing would follow once the program is gone); what is still there then is
// deleted at the next restart. A temporary copy of StageCleanup that runs this deletes itself
// at the end.
void Finish(const std::string& folder, std::chrono::nanoseconds wait, bool whileRunning = false);

// Nothing when the folder text is acceptable to install into; otherwise why not.
Error CheckDir(const std::string& folder);
// The rule for a folder of one's own: every folder above it (links followed, those not made yet
// left out) is root's and writable by nobody else, a sticky folder counting as such. The refusal
// is one sentence that names the folder others can change.
Error CheckFoldersAbove(const std::string& folder);
// What is in an existing folder may become root's with it only when it is the program's own:
// files of its own names, each a regular file with one link of the folder's owner (root's own
// entries stay as they are, but for a file with other names). Anything else refuses the folder,
// in a sentence that names what is in the way. (CheckDir also wants nothing but the program's
// own names in a folder to install into.)
Error CheckFolderContents(const std::string& folder);
// Makes the folder root's, changeable by nobody else (kFolderSDDL), with the program's own files
// in it (CheckFolderContents, looked at again once nobody else can change the folder), once the
// folders above it pass CheckFoldersAbove; fails unless the folder then is root's alone.
Error Harden(const std::string& folder);

}  // namespace qm::setup
