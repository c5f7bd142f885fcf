// The service manager: keeps this computer's services (programs that run with administrator
// rights, started at its start or on request), starts and stops them, tells them of controls
// and session changes, restarts them after a crash, and lets each caller do only what the
// service's access rights allow.
//
// Here it is a small root process of our own (the program's role -service-manager), started with
// the computer where systemd is the init (ManagerUnit) and otherwise on demand by the first
// administrator that needs it. Its database is one world-readable file
// per service under var/lib/service-manager (written by it alone), and it answers on the Unix
// socket run/service-manager.sock, knowing each caller by the socket's peer credentials; both
// below the redirecting root when one is set. A service process is started with a channel to
// it, through which the service framework (RunService) reports states and takes controls. The
// same root process answers the administrator prompt (platform/services/elevation.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/queue.h"
#include "base/result.h"
#include "platform/system/security.h"

namespace qm::platform {

// Service states.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Controls, and the bits of the controls a service accepts.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptSessionChange = 0x80;

// Session-change events.
inline constexpr uint32_t kConsoleConnect = 1;
inline constexpr uint32_t kConsoleDisconnect = 2;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr uint32_t kSessionLogoff = 6;

// Rights on a service.
inline constexpr uint32_t kServiceQueryConfig = 0x1;
inline constexpr uint32_t kServiceChangeConfig = 0x2;
inline constexpr uint32_t kServiceQueryStatus = 0x4;
inline constexpr uint32_t kServiceEnumerateDependents = 0x8;
inline constexpr uint32_t kServiceStart = 0x10;
inline constexpr uint32_t kServiceStop = 0x20;
inline constexpr uint32_t kServicePauseContinue = 0x40;
inline constexpr uint32_t kServiceInterrogate = 0x80;
inline constexpr uint32_t kServiceUserDefinedControl = 0x100;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kReadControl = 0x20000;
inline constexpr uint32_t kWriteDac = 0x40000;
inline constexpr uint32_t kWriteOwner = 0x80000;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Rights on the manager.
inline constexpr uint32_t kManagerConnect = 0x1;
inline constexpr uint32_t kManagerCreateService = 0x2;
inline constexpr uint32_t kManagerEnumerateService = 0x4;
inline constexpr uint32_t kManagerAllAccess = 0xF003F;

// Service types, start types, recovery action types.
inline constexpr uint32_t kServiceOwnProcess = 0x10;
inline constexpr uint32_t kStartAuto = 2;
inline constexpr uint32_t kStartDemand = 3;
inline constexpr uint32_t kStartDisabled = 4;
inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionRestart = 1;

// The codes the manager's failures carry (ServiceError).
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrReqNotAccepted = 71;  // a connection turned away: too many of them
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrInvalidServiceControl = 1052;
inline constexpr uint32_t kErrServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrInvalidServiceAccount = 1057;
inline constexpr uint32_t kErrServiceDisabled = 1058;
inline constexpr uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrServiceNotActive = 1062;
inline constexpr uint32_t kErrFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrServiceSpecificError = 1066;
inline constexpr uint32_t kErrProcessAborted = 1067;
inline constexpr uint32_t kErrServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrServiceExists = 1073;
inline constexpr uint32_t kErrCancelled = 1223;
inline constexpr uint32_t kErrNoSystemResources = 1450;  // a connection holds too many handles
inline constexpr uint32_t kErrObjectNotFound = 4312;
inline constexpr uint32_t kErrManagerNotRunning = 1722;

// The value every failure of the manager carries: its code. A refusal for lack of rights also
// carries Errno{EACCES}, so IsPermissionError tells it through any wrapping.
struct ServiceError {
  uint32_t code = 0;
};
// The code of `e` or its causes, 0 when none.
uint32_t ServiceErrorCode(const Error& e);
// The failure for `code` with the system's text for it.
Error ServiceFailure(uint32_t code);

struct ServiceStatus {
  uint32_t State = 0;
  uint32_t ControlsAccepted = 0;
  uint32_t ExitCode = 0;          // kErrServiceSpecificError when the next one holds the code
  uint32_t SpecificExitCode = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;          // milliseconds
  uint32_t ProcessID = 0;         // filled in by the manager
};

// What a new service allows: full control to the system and administrators, and querying and
// interrogating to signed-in users.
std::vector<AccessRule> DefaultServiceAccess();

struct ServiceConfig {
  uint32_t Type = kServiceOwnProcess;
  uint32_t StartType = kStartDemand;
  uint32_t ErrorControl = 1;
  // The command line, with the program's path quoted by the command-line rules when needed.
  std::string BinaryPath;
  std::string DisplayName;
  std::string Account = "LocalSystem";
  std::string Description;
};

// A change of a service's configuration: only the fields given change.
struct ServiceConfigChange {
  std::optional<uint32_t> StartType;
  std::optional<std::string> BinaryPath;
  std::optional<std::string> DisplayName;
  std::optional<std::string> Description;
};

struct RecoveryAction {
  uint32_t Type = kActionNone;
  uint32_t DelayMs = 0;
};
struct FailureActions {
  uint32_t ResetPeriodSec = 0;  // the failure count starts again after this long without a failure
  std::vector<RecoveryAction> Actions;  // for the first, second, third and later failures
};

namespace detail {
class ManagerConn;
}

class ServiceHandle {
 public:
  ~ServiceHandle();
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;

  // Starts the service; returns once its process is running and has reached the manager.
  Error Start(const std::vector<std::string>& args = {});
  // Sends a control; gives the status the service last reported. Without a running manager no
  // service runs: kErrServiceNotActive.
  Result<ServiceStatus> Control(uint32_t control);
  Result<ServiceStatus> QueryStatus();
  Result<ServiceConfig> QueryConfig();
  Error ChangeConfig(const ServiceConfigChange& change);
  // Replaces the service's access list (needs the right to write it).
  Error SetSecurity(const std::vector<AccessRule>& dacl);
  Result<FailureActions> QueryFailureActions();
  Error SetFailureActions(const FailureActions& actions);
  // Removes the service; one that runs is removed once it has stopped.
  Error Delete();

 private:
  friend class ServiceManager;
  ServiceHandle(std::shared_ptr<detail::ManagerConn> conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ManagerConn> conn_;
  uint64_t id_;
};

class ServiceManager {
 public:
  // Connects to this computer's service manager with `access` rights on it. An administrator's
  // call starts the manager when it does not run, unless `start` is false; otherwise the caller
  // gets a manager that answers from the database alone (every service stopped) and refuses
  // changes.
  static Result<std::unique_ptr<ServiceManager>> Connect(uint32_t access, bool start = true);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name, uint32_t access);
  Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name, const ServiceConfig& config,
                                                uint32_t access);
  // Administrators only: what the system does when it shuts down. Every running service gets
  // the shutdown control (or stop), the manager waits for them to end and then ends itself.
  Error Shutdown();
  // Administrators only: the manager shuts down as Shutdown does once no program that it runs
  // at the administrator prompt is running any more (the caller may be one of them, whose end
  // is answered first). With a `successor` (a program and its arguments, root's alone), that
  // program then serves in the manager's place, as the same process, and starts the automatic
  // services again; the computer's start is not repeated for it (no deletes at restart).
  Error Retire(const std::vector<std::string>& successor = {});

 private:
  explicit ServiceManager(std::shared_ptr<detail::ManagerConn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::ManagerConn> conn_;
};

// ---- inside a service process ----

// A change request from the manager, with the status last reported.
struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uint32_t SessionID = 0;
  ServiceStatus CurrentStatus;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service: takes change requests until it decides to end or `requests` closes
  // (the manager is gone), reporting its states on `status`. Gives (whether the code is the
  // service's own, exit code). The framework reports the stopped state when it returns.
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, Queue<ChangeRequest>& requests,
                                            Queue<ServiceStatus>& status) = 0;
};

// Runs the service `name` of this process with `handler` until Execute returns. Fails at once
// when the process was not started by the service manager as that service.
Error RunService(const std::string& name, ServiceHandler& handler);

// The command-line rules: an argument quoted so that SplitCommandLine gives it back, and a
// command line split into its arguments.
std::string QuoteArg(const std::string& arg);
std::vector<std::string> SplitCommandLine(const std::string& line);

// How an administrator's program starts the service manager when none answers: the command
// (program and arguments) that the program names once at its start (its installed copy, else
// itself, with -service-manager; a test names a program of its own). Without one nothing is
// started. The program runs as root, so it must be root's alone (CheckRootOnly) or it is not
// started.
using ManagerCommand = std::function<std::vector<std::string>()>;
void SetServiceManagerCommand(ManagerCommand command);
// The command as named now; empty when none is.
std::vector<std::string> ServiceManagerCommand();

// The process of the service manager that answers now (the peer of a connection to it), or
// nothing when none answers.
std::optional<pid_t> ServiceManagerPid();
// Whether the service manager that answers now runs the program file `program` (the same file
// by device and inode: a copy that was renamed aside counts as another). Nothing when none
// answers or it cannot be told (it takes administrator rights to look).
std::optional<bool> ServiceManagerRuns(const std::string& program);

}  // namespace qm::platform
