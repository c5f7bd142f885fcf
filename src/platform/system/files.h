// File operations with the semantics the program relies on: a folder removed without ever
// leaving it through a link, and the deletion of a program file, which fails while a process
// runs that file (as Windows refuses it; Linux itself would let the file go from under the
// running program). A file written whole is platform/file_write.h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/result.h"

namespace qm::platform {

// Deletes `path` and, when it is a folder, everything in it. A link met anywhere, `path` itself
// included, is deleted as a link: what it points to is never touched. A missing `path` is no
// failure. The first failure is given; the rest is still removed where it can be.
Error RemoveTree(const std::string& path);

// Whether a process runs the program file at `path` (the same file, by device and inode); the
// process `except` (when not 0) does not count.
bool FileInUse(const std::string& path, pid_t except = 0);
// Tests: a function that marks further paths as in use (true), on top of the running processes.
// Null removes it.
using InUseSeam = std::function<bool(const std::string& path)>;
void SetInUseSeam(InUseSeam seam);

// Deletes a file, or a link itself. A file in use (FileInUse) is not deleted: the failure carries
// ETXTBSY. A missing file gives a failure that IsNotExist recognises.
Error DeleteFile(const std::string& path);

// The same two for the entry `name` of the folder open as `dirFd`, which `path` names (for the
// test seam and the failure's text): whatever happens to that path meanwhile, the entry is the
// folder's. The process `except` (when not 0) does not count as a user of the file.
bool FileInUseAt(int dirFd, const std::string& name, const std::string& path, pid_t except = 0);
Error DeleteFileAt(int dirFd, const std::string& name, const std::string& path, pid_t except = 0);

}  // namespace qm::platform
