// The ".part" files that hold a file while it arrives, beside where it will land:
// "<name>.<8 random letters or digits>.part". A receiver that dies mid-file leaves one behind;
// the receiving side sweeps its own stale ones.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/wait.h"

namespace qm::files {

// A fresh ".part" name for a file that will be called `name`.
std::string partName(std::string_view name);

// Whether `name` has the shape of the names partName gives.
bool isPartName(std::string_view name);

// Removes the ".part" files in `dir`, and in its folders down to the depth a received name can
// reach, that belong to the calling user and were last changed before `cutoff`. Links are never
// followed or removed; errors are ignored; the walk ends early once `stop` is ready.
void sweepParts(const std::string& dir, std::chrono::system_clock::time_point cutoff, const Waitable& stop);

}  // namespace qm::files
