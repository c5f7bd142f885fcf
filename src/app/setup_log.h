// The setup log as a step writes it: "setup.log" in the machine-wide settings folder, truncated
// as each step begins, which step_outcome.h ends with the step's outcome.
#pragma once

#include <functional>

#include "base/log.h"

namespace qm::app {

struct SetupLogger {
  Logf log;                    // each line into "setup.log" and, without date, on standard output
  std::function<void()> close; // the process logger back on standard error, the file closed
};
// Opens (truncating) "setup.log" in the machine-wide folder for the process logger.
SetupLogger setupLogger();
// The setup log of a step run in a window's own process: each line into "setup.log" (truncated
// first, dated as the process logger dates its lines) and into the process logger, which keeps
// writing to the window's log.
SetupLogger setupLoggerHere();

}  // namespace qm::app
