// One installation or removal at a time. A root step holds the setup lock for as long as it
// runs (a file only root can open, so nobody else can hold it to keep the administrators out),
// and a marker beside it that everyone may read names the holder (its process and when that
// process started), so a window that gave up waiting can tell that the step still runs.
#pragma once

#include <memory>

#include "base/result.h"

namespace qm::app {

inline constexpr const char* kAnotherStep =
    "another installation or removal of Quillomar is still running; try again once it has ended";

class SetupLock {
 public:
  // Fails with kAnotherStep while another step holds it.
  static Result<std::unique_ptr<SetupLock>> Take();
  ~SetupLock();
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  SetupLock(int dirFd, int lockFd, std::string mark) : dir_(dirFd), lock_(lockFd), mark_(std::move(mark)) {}
  int dir_;
  int lock_;
  std::string mark_;  // what the marker says
};

// Whether a step holds the setup lock now, as any user can tell from the marker.
bool setupStepRunning();

}  // namespace qm::app
