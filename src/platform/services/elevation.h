// Running a program with administrator rights: the administrator prompt. A caller that has
// them already (effective uid 0) runs the program itself. Any other caller asks the system's
// root process (the service manager, over its socket, which knows the caller by its peer
// credentials) when one runs; it answers for itself only where the administrators' answers
// file (etc/service-manager/elevation below the redirecting root: lines "<user name, uid or *>
// approve|decline|approve-no-handle", the first that names the caller counts) names the
// caller, and then runs the program as root with a clean environment, standard streams on
// /dev/null, in a session of its own. Everywhere else polkit's pkexec is the prompt, before and
// after the service manager starts: the desktop's authentication agent asks for the
// administrator's password, and pkexec runs the program as root with an environment of its own
// that names the asking user (PKEXEC_UID); nothing of the caller's environment reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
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
// pkexec is there, but polkit could ask nobody: no polkit authority answers on the system bus,
// or no authentication agent runs in the asker's session. The failure's text says which.
extern const Error ErrPromptNotShown;  // "the administrator prompt could not be shown"
// A step with administrator rights that was asked for by someone it cannot confirm.
extern const Error ErrRequesterUnknown;  // "it could not be confirmed which user asked for this step"

// The pkexec that a standard user's elevation falls back on: the first on PATH (the system's
// folders when PATH is unset), or empty.
std::string PkexecProgram();

// Whom a process acts for: a user's uid (root's own 0 as well), or nothing: nobody, because
// someone asked for this step with administrator rights but who could not be confirmed.
using Requester = std::optional<uid_t>;

// Takes the requester from this process as it is now, once, before any work: what a root step
// is told of who asked holds only while the process that asked is still there to be checked.
// The program's entry calls it first; ElevationRequester takes it on first use otherwise.
//   - Without administrator rights: the process's own real user.
//   - With them and neither variable below: the real user (root run by root).
//   - QUILLOMAR_ELEVATED_FOR counts only when the service manager itself started this process
//     (its parent is the process that serves the manager's socket as root).
//   - pkexec's PKEXEC_UID counts only for a process that pkexec really started: real and
//     effective uid 0, and its parent (the process that ran pkexec, which pkexec replaces by
//     this program) runs as that user.
//   - Either variable present but not confirmed: a root step whose parent is a root process
//     (a root shell that kept a user's environment) acts for root, as a root step run by root;
//     one whose asker has gone (its parent is now the system's first process) acts for nobody.
void TakeElevationRequester();
// The requester taken at the start.
Requester ElevationRequester();
// What the requester would be if taken now (the rules above).
Requester ReadElevationRequester();
// Test seam: the requester that ElevationRequester gives from now on; nullptr goes back to the
// one taken from the process.
void SetElevationRequesterSeam(const Requester* r);

// The descriptor of a held file's path ("/proc/self/fd/N"), or -1 for any other path.
int HeldFileDescriptor(const std::string& path);

// ---- for the command-line layer ----

// "the administrator prompt was declined"
inline constexpr const char* kPromptDeclined = "the administrator prompt was declined";

// Whether this process has administrator rights (effective uid 0).
bool isAdmin();

// The arguments quoted one by one by the command-line rules and joined by single blanks.
std::string joinArgs(const std::vector<std::string>& args);

// The two ways to run a program elevated with the arguments: elevateStart does not wait for the
// step's end, elevateRun waits for it, up to kElevatedStepLimit (scaled in tests), and gives its
// exit status. Either gives "the administrator prompt was declined" (wrapping kErrCancelled) for
// a declined prompt: the person at the prompt sees one text for one event. `path` may be a file
// held against changes ("/proc/self/fd/N"), which is then run from that descriptor. For
// elevateRun, a start that gives nothing to follow gives "could not follow the elevated step",
// and a step still running at the limit is left to finish by itself, the failure wrapping
// ErrDeadlineExceeded.
Error elevateStart(const std::string& path, const std::vector<std::string>& args);
Result<int> elevateRun(const std::string& path, const std::vector<std::string>& args);
// How long a waiting caller gives an elevated step, the administrator prompt included.
inline constexpr std::chrono::minutes kElevatedStepLimit{10};

// What to tell a person whose computer has no administrator prompt at all (ErrNoPrompt), or
// whose prompt could not be shown (ErrPromptNotShown): the same sentence, with the command that
// does the step in a terminal instead; any other failure is given unchanged.
Error sudoAdvice(const Error& e, const std::string& path, const std::vector<std::string>& args);

}  // namespace qm::platform
