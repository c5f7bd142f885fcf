// The sending side's expansion of a user's chosen paths into the files to send.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::files {

// One file to send.
struct Item {
  std::string Path;  // local path, cleaned
  std::string Name;  // what the receiver sees: "base" or "folder/below/base"
  int64_t Size = 0;  // bytes at expansion

  bool operator==(const Item&) const = default;
};

struct Expansion {
  std::vector<Item> items;
  std::vector<std::string> names;  // base names of the chosen files and folders, in order
  int64_t total = 0;
};

// Whether an entry (read without following a final link) is a file whose bytes can be sent:
// plain files only; folders, links, pipes, sockets and devices are not.
bool sendable(const std::string& path, const struct stat& info);

// Chosen files, and every sendable file below chosen folders (depth first, entries in lexical
// order, links never followed, unreadable entries and folders skipped). Fails on a path that
// cannot be read, and with "that is more files than can be sent at once (the limit is 10,000)".
Result<Expansion> expand(const std::vector<std::string>& paths);

}  // namespace qm::files
