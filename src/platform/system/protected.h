// Files and folders that only the administrators can change. A program that runs as root (the
// service, the service manager) is started only from such a file, and the program is installed
// only into such a folder: whoever could change it, or a folder above it, could take over the
// computer.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/held_folder.h"

namespace qm::platform {

// The path is looked up as the system looks it up, element by element and through every link;
// each folder an element is looked up in must be root's and writable by nobody else (Exposure) (a folder
// that others may write counts only with its sticky bit, which keeps them from replacing root's
// entries; a link met in such a folder must then be root's too). A refusal carries Exposed
// (held_folder.h).

// `path` resolved, once it is a regular file of root's that nobody else may write and the way
// to the resolved path passes (it is what the caller uses from then on, so the links that led
// there do not count). Fails with the system's error, "<path> is not a program file", or
// Exposed.
Result<std::string> CheckRootOnly(const std::string& path);

// The folder `path` resolved (its last element is never followed, and need not exist, nor need
// the folders above it that do not exist yet), once the way to it passes. With `itself`, the
// folder must also exist, be no link, and be root's and writable by nobody else.
Result<std::string> CheckRootOnlyFolder(const std::string& path, bool itself = false);

}  // namespace qm::platform
