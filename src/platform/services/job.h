// Job objects: a group of processes that all end when the job is closed, and also when its
// owner ends for any reason. Here a job is a process group led by a small keeper process that
// the owner starts; the keeper holds the read end of a pipe whose only write end the owner
// keeps. When that end closes (Close, or the owner's death, however it dies) the keeper kills
// the whole group.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace qm::platform {

class Process;

// What a process put in a job finds in its environment: the job's keeper (the leader of its
// process group), so that it can end when the keeper does (WaitForJobEnd).
inline constexpr const char* kJobVariable = "QUILLOMAR_JOB";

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
  // "QUILLOMAR_JOB=<keeper>", for the environment of a process to be put in the job.
  std::string MemberVariable() const;

 private:
  Job() = default;
  pid_t group_ = -1;
  int hold_ = -1;  // the write end the keeper watches
  int keeperFd_ = -1;  // the keeper's pidfd
};

// For a process started in a job (its environment names the job's keeper, which leads its
// process group): waits until the keeper ends, however it ends, and returns at once when it is
// gone already. A killed keeper kills nobody, so the job's processes watch it themselves;
// otherwise a worker would outlive its job and run beside its replacement. Without a job,
// waits for ever.
void WaitForJobEnd();

}  // namespace qm::platform
