// The administrator prompt as the manager answers it where the administrators' answers file
// names the caller: it says whether the caller is approved, and an approved program runs as
// root in a clean environment, its end answered to the caller that asked to follow it. For a
// caller it does not name (and without the file, as on a computer nobody set it up on) the
// manager has no answer of its own, and the caller asks the desktop's prompt.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>

#include "base/json.h"
#include "platform/process.h"
#include "platform/services/manager/connections.h"
#include "platform/services/manager/log.h"

namespace qm::platform::manager {

// A program run for a caller who was granted administrator rights at the prompt.
struct Elevated {
  std::unique_ptr<Process> proc;
  int waiter = -1;  // the client that waits for its end, or -1
};

class Prompt {
 public:
  Prompt(Connections& conns, ManagerLog& log) : conns_(conns), log_(log) {}
  Prompt(const Prompt&) = delete;
  Prompt& operator=(const Prompt&) = delete;

  // The request "elevate"; `passed` is the program's descriptor when it came with the request,
  // and `*hold` leaves the caller waiting for the program's end.
  Json Elevate(int fd, Client& c, const Json& req, int passed, bool* hold);

  // Whether none of its programs runs, and each that does with its pidfd.
  bool Idle() const { return elevated_.empty(); }
  template <class F>
  void ForEachRunning(F&& f) const {
    for (const auto& [pid, e] : elevated_) f(pid, e.proc->Fd());
  }
  // A program's pidfd is readable.
  void OnExit(pid_t pid);
  // An ended child: true when it was a program run here, whose end is then handled.
  bool Ended(pid_t pid);

 private:
  // What the administrator prompt answers.
  enum class Consent { NoAnswer, Decline, Approve, ApproveWithoutHandle };
  Consent consentFor(uid_t uid);
  void onElevatedExit(pid_t pid);

  Connections& conns_;
  ManagerLog& log_;
  std::map<pid_t, Elevated> elevated_;
};

}  // namespace qm::platform::manager
