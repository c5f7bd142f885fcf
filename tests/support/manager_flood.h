// Test support: a standard user trying to tie up the service manager, as a hostile local user
// would. Processes of that user each open every connection they can and keep them, open new
// ones as fast as the manager closes or turns them away, and keep one connection opening
// handles to a service as fast as the manager answers. Needs root (to act as the user).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/testuser.h"

namespace qm::test {

class ManagerFlood {
 public:
  // Starts `processes` flooding processes as `user` against the manager's socket at
  // `socketPath`; the handles are opened on the service `service`.
  ManagerFlood(const TestUser& user, const std::string& socketPath, const std::string& service, int processes = 2);
  ~ManagerFlood();  // stops
  ManagerFlood(const ManagerFlood&) = delete;
  ManagerFlood& operator=(const ManagerFlood&) = delete;

  // Stops the processes and collects what they counted.
  void Stop();

  // After Stop: over all processes, the most handles one connection held at once, and the
  // connections the manager took (and then closed) or turned away.
  long MostHandles() const { return mostHandles_; }
  long Connections() const { return connections_; }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> results_;  // read ends, one per process
  int stop_ = -1;             // write end; its closing tells the processes to stop
  long mostHandles_ = 0, connections_ = 0;
};

}  // namespace qm::test
