// What kind of storage holds a path: one of this computer's own disks, a removable one, a
// network file system, or no disk at all (memory, or files the system makes up). The mount that
// holds the path (the longest mount point above it in the mount table) decides: its file-system
// type names network and memory ones, and its block device's "removable" flag in /sys removable
// ones.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace qm::platform {

enum class VolumeKind { Fixed, Removable, Network, Memory };

// The kind for `path`; a path that does not exist yet is looked up by its nearest existing
// folder. Fails only when neither the path nor any folder above it can be resolved.
Result<VolumeKind> VolumeOf(const std::string& path);

// The same decision from a mount table in the form of /proc/self/mountinfo, for a resolved
// path; `removable` tells a block device's flag from its "major:minor" number.
VolumeKind VolumeFromMounts(const std::string& mountinfo, const std::string& resolved,
                            const std::function<bool(const std::string& device)>& removable);

// Tests: a function that decides the kind for a path (nothing: the mount table decides). Null
// removes it.
using VolumeSeam = std::function<std::optional<VolumeKind>(const std::string& path)>;
void SetVolumeSeam(VolumeSeam seam);

}  // namespace qm::platform
