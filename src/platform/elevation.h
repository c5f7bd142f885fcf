// Running a program with administrator rights: the administrator prompt. A caller that has
// them already (effective uid 0) runs the program itself. Any other caller asks the system's
// root process (the service manager, over its socket, which knows the caller by its peer
// credentials); it answers as the administrators' policy file says for that user
// (etc/service-manager/elevation below the redirecting root: lines "<user name, uid or *>
// approve|decline|approve-no-handle", the first that names the caller counts; without one the
// prompt is declined) and runs the program as root with a clean environment, standard streams
// on /dev/null, in a session of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace qm::platform {

// Set by the elevation for the program it runs: the uid of the user who asked.
inline constexpr const char* kElevationRequesterVariable = "QUILLOMAR_ELEVATED_FOR";

// A program started with administrator rights that its starter can follow.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits without a time limit; gives the exit status (the code, or 128 + the signal).
  virtual Result<int> Wait() = 0;
};

// Runs `file` with `parameters` (one command-line text, split back into arguments by the
// command-line rules of SplitCommandLine) with administrator rights. `file` may be a file held
// against changes ("/proc/self/fd/N"), which is then run from that descriptor. When the prompt
// is declined the failure carries kErrCancelled ("the operation was canceled by the user").
// With `follow`, gives the process to wait for, or null when the system started it without
// giving one; without `follow`, always null.
Result<std::unique_ptr<ElevatedProcess>> RunElevated(const std::string& file, const std::string& parameters,
                                                     bool follow);

// The user on whose behalf this process runs with administrator rights: the requester the
// elevation named, when this process has administrator rights and was told one; else the
// process's own real user.
uid_t ElevationRequester();

// The descriptor of a held file's path ("/proc/self/fd/N"), or -1 for any other path.
int HeldFileDescriptor(const std::string& path);

}  // namespace qm::platform
