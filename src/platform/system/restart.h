// Deleting at the next restart: files (and empty folders) that cannot go now are recorded, and
// the computer's next start deletes them. The record is var/lib/pending-deletes below the
// redirecting root, one path after another, each ended by a zero byte, written by
// administrators only. Here the start of the service manager (the system's first root process)
// stands for the restart and carries the record out.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace qm::platform {

// Records `path` for deletion at the next restart. Failures (also for lack of rights) are
// ignored, as the system's own delayed deletion gives nothing to act on.
void DeleteAtRestart(const std::string& path);

// The paths recorded now, in the order they were recorded.
std::vector<std::string> PendingRestartDeletes();

// The restart's step: takes the record and deletes what it names, in order: a file or a link
// itself (never what a link points to), a folder only when it is empty, and only in a folder of
// root's that is reached as it was (no link on the way but root's own). What is already gone
// is no failure; the first other failure is given, after trying every path.
Error CarryOutRestartDeletes();

}  // namespace qm::platform
