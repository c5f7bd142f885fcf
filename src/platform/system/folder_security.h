// Protecting a folder and everything in it with an access list (security.h), in this platform's
// terms: the system and the administrators are the owner, root; the computer's users, the
// authenticated users and everyone are the group (root's) and the others. Rights become read,
// write and execute bits (a file keeps execute only when it had it), every access-control-list
// entry beyond those is removed (so a user given more through one loses it), and folders get a
// default list of the same bits, which what is made in them later inherits.
//
// The folder may have been someone else's (a folder of one's own given to install into): of
// what is not root's already, only what the caller's rule names as its own is taken over with
// it, and only a regular file with one link (taking over a hard link would take the file's other
// names too) of the folder's owner. Anything else that is not root's (a link, a folder, another
// owner's file, a file with other names, a name that is not its own), and root's own file with
// other names, refuses the folder before anything changes. Root's own links and folders in it
// are left as they are.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/system/security.h"

namespace qm::platform {

// What stands in the way of taking a folder over: the entry (`path`) and why ("is a symbolic
// link", "has other names too (a hard link)", "belongs to ann", "is not a plain file"; empty
// when its name is not one the caller's rule takes).
struct InTheWay {
  std::string path;
  std::string reason;
};
// Whether the folder's entry `name` is one the caller's files may have.
using OwnName = std::function<bool(const std::string& name)>;

// Looks at what is in the folder as SetFolderSecurity would take it over, changing nothing:
// nothing, a failure that carries InTheWay, or the system's failure.
Error CheckTakeOver(const std::string& path, const OwnName& own);

// Every rule must be for the system, the administrators, the users, the authenticated users or
// everyone, and be inherited by folders and files (OI and CI); anything else is refused before
// the folder is touched. `path` itself must be a folder, not a link to one. What is in the way
// of taking it over gives CheckTakeOver's failure, with the folder as it was.
Error SetFolderSecurity(const std::string& path, const std::vector<AccessRule>& rules, const OwnName& own);

}  // namespace qm::platform
