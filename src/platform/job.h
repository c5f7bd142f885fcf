// Job objects: a group of processes that all end when the job is closed, and also when its
// owner ends for any reason. Here a job is a process group led by a small keeper process that
// the owner starts; the keeper holds the read end of a pipe whose only write end the owner
// keeps. When that end closes (Close, or the owner's death, however it dies) the keeper kills
// the whole group.
#pragma once

#include <sys/types.h>

#include <memory>

#include "base/result.h"

namespace qm::platform {

class Process;

class Job {
 public:
  // A new, empty job whose processes are killed when it closes.
  static Result<std::unique_ptr<Job>> New();
  ~Job();  // closes
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Puts a process into the job. Only a process that this process started suspended and has
  // not yet let run can be put in (its children then belong to the job too).
  Error Assign(Process& p);
  // Ends every process of the job (at once, without waiting for them to be gone) and waits
  // for the keeper. Harmless when repeated.
  void Close();

  pid_t Group() const { return group_; }

 private:
  Job() = default;
  pid_t group_ = -1;
  int hold_ = -1;  // the write end the keeper watches
  int keeperFd_ = -1;  // the keeper's pidfd
};

}  // namespace qm::platform
