// The background service: runs in the service process as the system, answers the service
// manager, and supervises one desktop worker (this executable with -worker) in the console
// session, so that this computer can be reached while nobody is signed in. It does no hosting
// of its own; it keeps exactly one worker alive in the right session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "platform/process.h"
#include "platform/services/job.h"
#include "platform/services/services.h"

namespace qm::service {

// The service's name with the service manager.
inline constexpr const char* kServiceName = "Quillomar";

// What the supervisor asks of the system, so that tests can make each step fail. The defaults
// (DefaultSeams) are the real facilities.
struct Seams {
  std::function<uint32_t()> ConsoleSession;
  std::function<Result<platform::Token>(uint32_t)> OwnTokenIn;   // this process's token, moved into a session
  std::function<Result<platform::Token>(uint32_t)> LeaderToken;  // the session's logon process's
  std::function<Result<platform::Token>(uint32_t)> UserToken;    // the signed-in user's
  std::function<Result<std::vector<std::string>>(const platform::Token&)> Environment;
  std::function<Result<std::unique_ptr<platform::Job>>()> NewJob;
  std::function<Error(platform::Job&, platform::Process&)> Assign;
  // Ending the worker: closing its job and terminating its process. Both take effect some time
  // after they return, as they do on the system.
  std::function<void(std::unique_ptr<platform::Job>)> CloseJob;
  std::function<void(platform::Process&)> Terminate;
  // The supervisor's tick; zero means 2 seconds on the time scale.
  std::chrono::nanoseconds Tick{0};
};
Seams DefaultSeams();

// The worker record, owned by the supervisor alone.
struct workerProc {
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::Job> job;
  uint32_t pid = 0;
  uint32_t session = 0;  // the initial record holds 0 and no process, which counts as not alive
  std::string how;       // whose token the worker was started with
};

struct SessionToken {
  platform::Token token;
  std::string how;
};

// The first token that can be had for `session`: this process's own ("the system"), the logon
// process's ("the system (from winlogon)"), or the signed-in user's.
Result<SessionToken> sessionToken(uint32_t session, const Seams& seams);
Result<platform::Token> ownTokenIn(uint32_t session, const Seams& seams);
Result<platform::Token> winlogonToken(uint32_t session, const Seams& seams);

// A job whose processes end when it closes or this process ends.
Result<std::unique_ptr<platform::Job>> newKillOnCloseJob();

// Starts `exePath -worker` in `session` inside a job of its own; never leaves a worker running
// outside its job.
Error start(workerProc& w, const std::string& exePath, uint32_t session, const Seams& seams);
bool alive(workerProc& w);
// Ends the worker and waits (bounded) until it is gone, so that its replacement never hosts
// beside it; then the record says no worker.
void kill(workerProc& w, const Seams& seams);

// How long kill waits for the worker to be gone.
inline constexpr auto kWorkerExitWait = std::chrono::seconds(5);

// The supervisor loop: checks at once, then at every tick and every session notice, until
// `stop` closes; the worker is ended on every way out.
void supervise(const std::string& exePath, const Logf& logf, const Signal& stop, Queue<int>& notices,
               const Seams& seams);

// The service's handler.
class handler final : public platform::ServiceHandler {
 public:
  handler(std::string exePath, Logf logf, Seams seams = DefaultSeams())
      : exePath(std::move(exePath)), logf(std::move(logf)), seams_(std::move(seams)) {}

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Queue<platform::ChangeRequest>& requests,
                                    Queue<platform::ServiceStatus>& status) override;

  const std::string exePath;
  const Logf logf;

 private:
  Seams seams_;
};

}  // namespace qm::service
