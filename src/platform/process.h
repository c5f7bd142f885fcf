// Processes: starting a program as a given user in a given session, waiting for it, and ending
// it. A process is started with fork and exec; everything the child needs is prepared before
// the fork, so the child makes only async-signal-safe calls. A process is waited for through
// its pidfd, never through a process-wide reaper, so no other part of the program can take its
// exit status.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/wait.h"

namespace qm::platform {

// The session number that means none (no console session, a process outside every session).
inline constexpr uint32_t kNoSession = 0xFFFFFFFF;

// What a process is started with: whose identity it takes on and which session it runs in
// (which puts it on that session's X display).
struct Token {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  uint32_t session = kNoSession;
  std::string display;        // the session's X display, ":N"
};

struct SpawnOptions {
  // argv[0] is the program's path; it is run as given, without a search of PATH.
  std::vector<std::string> argv;
  // Whose identity and which session; none: this process's, in its own session.
  std::optional<Token> token;
  // The environment ("NAME=value" entries); none: this process's. The token's session and
  // display, and this system's redirecting root and time scale, are added either way.
  std::optional<std::vector<std::string>> env;
  // The process waits, without having run any of the program, until Resume.
  bool suspended = false;
  // The standard streams; -1 gives /dev/null.
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  // Further descriptors handed to the child, as 3, 4, ... in this order. Nothing else is.
  std::vector<int> pass;
  // The child leads a session and a process group of its own.
  bool newSession = false;
  // The working folder; empty keeps this process's.
  std::string dir;
  // Run the program from this open descriptor (a file held against changes) instead of from
  // the path; argv[0] is then only the name the program is given.
  int programFd = -1;
};

class Process {
 public:
  // Starts the process. Fails when the program cannot be run (then nothing keeps running), or
  // when the identity of the token cannot be taken on.
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  // Forgets the process without ending it; a suspended one ends without running anything.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The pidfd: readable once the process has ended.
  int Fd() const { return pidfd_; }

  // Lets a suspended process run its program; the failure to run it (the process has then
  // ended). Harmless for a process that runs already.
  Error Resume();
  // True until the process ends.
  bool Alive();
  // Ends the process (SIGKILL). Like the end it causes, this is asynchronous: wait to know it
  // is gone.
  void Kill();
  // The exit status once the process has ended (the exit code, or 128 + the signal), waiting
  // until `deadline`; nothing when it still runs then.
  std::optional<int> Wait(TimePoint deadline = kNoDeadline);

 private:
  Process() = default;
  void reap();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int resumeFd_ = -1;  // our end of the suspended child's start socket
  int execFd_ = -1;    // read end of the pipe that reports a failed exec
  std::optional<int> status_;
  std::string program_;
};

// Leaves `p` to run on, a thread of its own collecting its end, so that an ended process that is
// not followed is not left behind unreaped. Without a thread it is forgotten as ~Process does.
void ReapInBackground(std::unique_ptr<Process> p);

// The output of a program run to its end (RunCollected).
struct Collected {
  int status = 0;
  std::string out;
  std::string err;  // empty when standard error was merged into `out`
};

// Runs a program to its end with `input` on its standard input, collecting standard output and
// standard error (into `out` alone when `merge`). Gives an error when it cannot be started,
// when it does not end (and close its output) by `deadline` (it is then ended; the error wraps
// ErrDeadlineExceeded), or when its output passes `maxOutput` bytes. A non-zero status is not an
// error here.
Result<Collected> RunCollected(SpawnOptions opts, const std::string& input, TimePoint deadline, bool merge,
                               size_t maxOutput = 72u << 20);

// The path of this process's executable.
Result<std::string> ExecutablePath();

// The text of an exit status as this system reports a failed run: "exit status N", or
// "signal: killed" and the like.
std::string ExitText(int status);

}  // namespace qm::platform
