// Path helpers of file transfer: lexical clean-up, errors that name a path, shortening them for
// display, creating folders, and renaming that never replaces anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::files {

// The common "file already exists" condition; callers test for it with Is.
extern const Error ErrExist;

// Carried by an error about a path: the operation, the path and the system's error.
struct PathError {
  std::string Op;
  std::string Path;
  Error Cause;  // the system's text, carrying its errno
};

// "op path: reason", recognisable as a PathError and by its errno.
Error pathError(std::string_view op, std::string_view path, int code);

// For an error about a path, "%s: %w" with the path's base name and the cause; any other error
// unchanged.
Error plain(const Error& err);

// Lexical clean-up: repeated separators, "." elements and ".." after a name are removed; the
// empty path is ".".
std::string cleanPath(std::string_view path);
// The last element of `path` ("." for an empty path, "/" for the root).
std::string baseName(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);

// Creates `path` and its missing parents with `mode`; existing folders are kept.
Error makeDirs(const std::string& path, mode_t mode);

// Renames without ever replacing: ErrExist when `to` exists; never copies between file systems.
Error moveNoReplace(const std::string& from, const std::string& to);

}  // namespace qm::files
