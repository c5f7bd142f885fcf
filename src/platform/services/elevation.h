// Running a program with administrator rights: the administrator prompt. A caller that has
// them already (effective uid 0) runs the program itself. Any other caller asks the system's
// root process (the service manager, over its socket, which knows the caller by its peer
// credentials); it answers as the administrators' policy file says for that user
// (etc/service-manager/elevation below the redirecting root: lines "<user name, uid or *>
// approve|decline|approve-no-handle", the first that names the caller counts; without one the
// prompt is declined) and runs the program as root with a clean environment, standard streams
// on /dev/null, in a session of its own. Where no service manager answers (nothing has run as
// root yet), polkit's pkexec is the prompt: the desktop's authentication agent asks for the
// administrator's password, and pkexec runs the program as root with an environment of its own
// that names the asking user (PKEXEC_UID); nothing of the caller's environment reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/wait.h"

namespace qm::platform {

// Set by the elevation for the program it runs: the uid of the user who asked.
inline constexpr const char* kElevationRequesterVariable = "QUILLOMAR_ELEVATED_FOR";
// Set by pkexec for the program it runs: the uid of the user who started pkexec.
inline constexpr const char* kPkexecRequesterVariable = "PKEXEC_UID";

// Neither a service manager that answers nor pkexec.
extern const Error ErrNoPrompt;  // "no administrator prompt is available — install the pkexec package"

// The pkexec that a standard user's elevation falls back on: the first on PATH (the system's
// folders when PATH is unset), or empty.
std::string PkexecProgram();

// A program started with administrator rights that its starter can follow.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits until `deadline`; gives the exit status (the code, or 128 + the signal). Past the
  // deadline the process is left to go on by itself and the failure wraps
  // ErrDeadlineExceeded. Through pkexec the prompt is answered while this waits: a prompt that
  // was dismissed or not authorised gives kErrCancelled.
  virtual Result<int> Wait(TimePoint deadline) = 0;
};

// Runs `file` with `parameters` (one command-line text, split back into arguments by the
// command-line rules of SplitCommandLine) with administrator rights. `file` may be a file held
// against changes ("/proc/self/fd/N"), which is then run from that descriptor. When the prompt
// is declined the failure carries kErrCancelled ("the operation was canceled by the user").
// With `follow`, gives the process to wait for, or null when the system started it without
// giving one; without `follow`, always null. Without `follow` through pkexec, whose answer is
// known only once pkexec ends, this waits for that end until `deadline` (a declined prompt
// then carries kErrCancelled as well).
Result<std::unique_ptr<ElevatedProcess>> RunElevated(const std::string& file, const std::string& parameters,
                                                     bool follow, TimePoint deadline = kNoDeadline);

// The user on whose behalf this process runs with administrator rights: the requester the
// elevation named, when this process has administrator rights and was told one; else the
// process's own real user. pkexec's PKEXEC_UID counts only for a process that pkexec really
// started: real and effective uid 0, and its parent (the process that ran pkexec, which pkexec
// replaces by this program) runs as that user; a root process started some other way with the
// variable in its environment acts for nobody but itself.
uid_t ElevationRequester();

// The descriptor of a held file's path ("/proc/self/fd/N"), or -1 for any other path.
int HeldFileDescriptor(const std::string& path);

// ---- for the command-line layer ----

// "the administrator prompt was declined"
inline constexpr const char* kPromptDeclined = "the administrator prompt was declined";

// Whether this process has administrator rights (effective uid 0).
bool isAdmin();

// The arguments quoted one by one by the command-line rules and joined by single blanks.
std::string joinArgs(const std::vector<std::string>& args);

// Starts this executable elevated with the arguments and does not wait. A declined prompt is
// passed on as the system's failure (kErrCancelled).
Error elevate(const std::vector<std::string>& args);
// The same for another executable.
Error elevateStart(const std::string& path, const std::vector<std::string>& args);
// elevateRun with this executable.
Result<int> elevateWait(const std::vector<std::string>& args);
// Starts the executable elevated and waits for it, up to kElevatedStepLimit (scaled in tests);
// gives its exit status. A declined prompt gives "the administrator prompt was declined"; a
// start that gives nothing to follow gives "could not follow the elevated step"; a step still
// running at the limit is left to finish by itself, and the failure wraps ErrDeadlineExceeded.
Result<int> elevateRun(const std::string& path, const std::vector<std::string>& args);
// How long a waiting caller gives an elevated step, the administrator prompt included.
inline constexpr std::chrono::minutes kElevatedStepLimit{10};

// What to tell a person whose computer has no administrator prompt at all (ErrNoPrompt): the
// same sentence, with the command that does the step in a terminal instead; any other failure
// is given unchanged.
Error sudoAdvice(const Error& e, const std::string& path, const std::vector<std::string>& args);

}  // namespace qm::platform
