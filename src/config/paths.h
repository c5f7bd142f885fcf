// Where the settings files are: one per user under the roaming application-data folder, one
// for the whole computer under the program-data folder.
#pragma once

#include <string>

#include "base/result.h"

namespace qm::config {

// <roaming app data>/quillomar/config.json; fails only when that folder is unknown.
Result<std::string> DefaultPath();
// <program data>/quillomar/config.json.
Result<std::string> MachinePath();

struct Resolved {
  std::string path;
  bool machine = false;
};
// The machine-wide file when it exists, else the per-user path.
Result<Resolved> Resolve();

// Whether `path` names the machine-wide file once both are cleaned lexically (redundant
// separators, "." and ".." resolved). Paths on this system are case-sensitive, so letter case
// counts.
bool IsMachinePath(const std::string& path);

// The path with redundant separators, "." and ".." resolved without looking at the disk.
std::string CleanPath(const std::string& path);

}  // namespace qm::config
