// Files that only the administrators can change. A program that runs as root (the service, the
// service manager) is started only from such a file: whoever could change it, or a folder
// above it, could take over the computer.
#pragma once

#include <string>

#include "base/result.h"

namespace qm::platform {

// The value a refusal carries: what others than root could change, in words
// ("/home/ann belongs to uid 1000", "/opt/x can be written by every user").
struct Exposed {
  std::string why;
};

// `path` resolved (links followed), once the file is a regular file of root's that nobody else
// may write and every folder above it is root's and writable by nobody else (a folder that
// others may write counts only with its sticky bit, which keeps them from replacing root's
// entries). Fails with the system's error, "<path> is not a program file", or an error carrying
// Exposed.
Result<std::string> CheckRootOnly(const std::string& path);

}  // namespace qm::platform
