// Known folders. Every machine-wide and per-user location is found here, and one root folder
// (the environment variable QUILLOMAR_ROOT) redirects all of them, so tests and demos never
// touch the real system:
//   program data   /var/lib            (Windows: the common program-data folder)
//   program files  /opt
//   temporary      $TMPDIR or /tmp
//   all-users Start menu   /usr/share/applications (its icons /usr/share/icons/hicolor)
//   runtime        /run
//   per user: roaming app data  $XDG_CONFIG_HOME or ~/.config; local app data  $XDG_DATA_HOME or
//   ~/.local/share; Downloads  the XDG user folder, else ~/Downloads; Start menu ~/.local/share/applications
// With a root R the machine-wide ones become R/var/lib, R/opt, R/tmp, R/usr/share/applications, R/run,
// and a user's home is R/home/<name> (the XDG variables are then ignored).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace qm::platform {

inline constexpr const char* kRootVariable = "QUILLOMAR_ROOT";

// The redirecting root, or empty for the real system.
std::string Root();

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // already redirected under the root when one is set
};

// The user the process runs as (its effective uid), or the given uid.
Result<User> CurrentUser();
Result<User> LookupUser(uid_t uid);
Result<User> LookupUser(const std::string& name);

Result<std::string> ProgramData();
Result<std::string> ProgramFiles();
std::string TempDir();
std::string StartMenuAllUsers();
// The all-users icon theme that desktop entries name their icons from (/usr/share/icons/hicolor).
std::string IconThemeAllUsers();
// Where polkit reads the actions that programs install (/usr/share/polkit-1/actions).
std::string PolkitActionsFolder();
// The system's runtime folder (/run): root's, emptied at every start of the computer.
std::string RuntimeDir();

// Per-user folders of `user`, or of the process's user when not given. Only the process's own
// user honours the XDG variables; another user's folders come from the home folder.
Result<std::string> RoamingAppData(const std::optional<User>& user = std::nullopt);
Result<std::string> LocalAppData(const std::optional<User>& user = std::nullopt);
Result<std::string> Downloads(const std::optional<User>& user = std::nullopt);
Result<std::string> StartMenuUser(const std::optional<User>& user = std::nullopt);

// Creates `path` and its missing parents with `mode` (existing folders are left as they are).
Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace qm::platform
