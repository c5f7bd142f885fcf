// Reading a settings file together with its stamp, and replacing it whole (platform's
// WriteFileAtomic), so the target is always either the old or the complete new file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::config {

// A file's identity and state as last read or written, to notice another process's save. The
// inode is part of it: every save renames a new file into place, while mod time and size alone
// can stay equal across two quick saves of the same length.
struct fileStamp {
  int64_t modNanos = 0;
  int64_t size = 0;
  ino_t inode = 0;
  dev_t device = 0;
  bool operator==(const fileStamp&) const = default;
};

struct fileContent {
  std::string data;
  fileStamp stamp;  // of the very file that was read
};

Result<fileContent> readFile(const std::string& path);

// The stamp of the file now at `path`; nothing when its status cannot be read.
std::optional<fileStamp> statFile(const std::string& path);

// Writes `data` as the new content of `path` with permissions `mode`; gives the written file's
// stamp. On failure the old file stays as it was and no temporary file is left.
Result<fileStamp> replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace qm::config
