// Under whose identity file transfer reads and writes, and which folders it uses. A program run
// by the signed-in user works as itself; the background service's worker runs with
// administrator rights and acts for the user signed in to its session, so that received files
// land in that user's folders, belong to that user, and files are read with that user's rights.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace qm::files {

class Access {
 public:
  virtual ~Access() = default;
  // Runs fn under the right identity; fn's error, or the error of taking on the identity.
  virtual Error As(const std::function<Error()>& fn) const = 0;
  // The folder in which received and fetched files land (created when missing).
  virtual Result<std::string> Downloads() const = 0;
  // The folder that holds files received for pasting until they are pasted.
  virtual Result<std::string> Staging() const = 0;
};

// "nobody is signed in on that computer"
extern const Error ErrNobodySignedIn;

// The process's own user: Downloads from the user folders, staging in the temporary folder.
std::shared_ptr<const Access> Own();

// The user signed in to this computer's session when the process runs as the system account,
// otherwise the process's own user. The session form keeps no state: every operation looks the
// user up anew.
std::shared_ptr<const Access> SessionUser();

// Whether the process runs as the system account.
bool runningAsSystem();

}  // namespace qm::files
