// An elevated step's outcome on its way to the caller that waits for it. The step ends the setup
// log ("setup.log" in the machine-wide settings folder) with its failure after an "error: " mark,
// or with the line that says what it did; the caller reads the log back, and counts it only when
// the step wrote it, which a mark of the log taken before the step began tells.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/result.h"

namespace qm::app {

// The setup log's name, in the machine-wide settings folder.
inline constexpr const char* kSetupLog = "setup.log";
// What precedes a failure, in the setup log and on a step's standard output.
inline constexpr const char* kErrorMark = "error: ";
// The line an installation ends its log with when it succeeded.
inline constexpr const char* kInstalledLine = "installed";

// The writer: ends a step's setup log with its failure `e`, else with `done` when given; gives `e`.
Error logOutcome(const Logf& log, Error e, const char* done = nullptr);

// The setup log as it is before a step runs, so that only what that step wrote counts.
struct SetupLogMark {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const SetupLogMark& o) const;
};
SetupLogMark markSetupLog();

// The reader: what the setup log says now.
struct LoggedOutcome {
  std::optional<std::string> failure;  // what follows the last "error: " mark, when a line has one
  std::string last;                    // the last line, trimmed
  // Whether the last line is `done`, after its date and time.
  bool EndsWith(const std::string& done) const;
};
LoggedOutcome readOutcome();
// The failure the last "error: " line of the setup log names; "it did not complete" without one.
Error setupError();
// The failure of a step that ended with `status` (not 0): setupError when the step wrote the log
// (it is no longer as `before`) and ended by itself; else "it did not complete".
Error stepFailure(const SetupLogMark& before, int status);

}  // namespace qm::app
