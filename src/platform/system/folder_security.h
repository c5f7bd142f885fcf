// Protecting a folder and everything in it with an access list (security.h), in this platform's
// terms: the system and the administrators are the owner, root; the computer's users, the
// authenticated users and everyone are the group (root's) and the others. Rights become read,
// write and execute bits (a file keeps execute only when it had it), every access-control-list
// entry beyond those is removed (so a user given more through one loses it), and folders get a
// default list of the same bits, which what is made in them later inherits. Links inside are
// never followed; a link itself only changes its owner.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/system/security.h"

namespace qm::platform {

// Every rule must be for the system, the administrators, the users, the authenticated users or
// everyone, and be inherited by folders and files (OI and CI); anything else is refused before
// the folder is touched. `path` itself must be a folder, not a link to one.
Error SetFolderSecurity(const std::string& path, const std::vector<AccessRule>& rules);

}  // namespace qm::platform
