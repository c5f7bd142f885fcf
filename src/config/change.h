// Changes of the access password and the input permission, and the change-request file that
// hands such a change to an elevated run of the program when the machine-wide settings need
// administrator rights.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace qm::config {

inline constexpr size_t kMinPasswordBytes = 8;
inline constexpr size_t kChangeFileLimit = 65536;

// "there is nothing to change"
extern const Error ErrNothingToChange;

struct Change {
  std::optional<std::string> Password;  // a new access password
  std::optional<bool> AllowInput;       // a new input permission

  // "there is nothing to change", or "use at least 8 characters" for a password shorter than
  // 8 bytes of UTF-8.
  Error Validate() const;
};

// The content of a change-request file (one JSON line, the password sealed for this computer).
Result<std::string> EncodeChange(const Change& c);

// Validates and writes the change-request file's content to `fd`.
Error WriteChange(int fd, const Change& c);

// Reads a change-request file. An elevated process reads a file that a user wrote, so the file
// is opened without following a link, must be a regular file owned by `owner` (by default the
// process's real user; the elevated step passes the user who asked for the elevation, since its
// own real user is root), and is read only up to kChangeFileLimit bytes; only its first JSON
// value counts. The result is validated.
Result<Change> ReadChange(const std::string& path, std::optional<uid_t> owner = std::nullopt);

}  // namespace qm::config
