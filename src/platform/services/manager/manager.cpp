// The service manager's own process: one thread, one poll loop over its socket, its clients,
// its services' channels and pidfds, the seat's session watch and its signals. What it serves
// is in the files beside this one; here are the lock on the root, the start (as a daemon, or
// in the foreground under systemd), the timers, the dispatch of requests and the hand-over to a
// successor.
#include "platform/services/manager/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/buildinfo.h"
#include "base/format.h"
#include "platform/folders.h"
#include "platform/time_scale.h"
#include "platform/services/manager/connections.h"
#include "platform/services/manager/log.h"
#include "platform/services/manager/prompt.h"
#include "platform/services/manager/service_table.h"
#include "platform/services/manager/supervisor.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"
#include "platform/system/protected.h"
#include "platform/system/restart.h"

namespace qm::platform {

namespace {

using namespace manager;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a manager that is starting waits for one that is ending to let go of the root.
constexpr auto kLockWait = seconds(10);

// Set for the program a retiring manager hands over to: the same process goes on serving, and
// the computer has not started again. Its value names the services that ran, by key, each
// ended by "/" (which no name holds).
constexpr const char* kHandedOverVariable = "QUILLOMAR_SERVICE_MANAGER_HANDED_OVER";
// Set with it: the lock on the root and the listening socket, "<lock fd>,<socket fd>", which the
// successor goes on with, so that the root is never without a manager for a caller to reach.
constexpr const char* kHeldVariable = "QUILLOMAR_SERVICE_MANAGER_HELD";
// systemd's readiness protocol: a unit of Type=notify names its socket here.
constexpr const char* kNotifyVariable = "NOTIFY_SOCKET";

std::optional<std::string> takeVariable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value = v;
  ::unsetenv(name);  // the services and the prompt's programs get environments of their own
  return value;
}

// Tells systemd that the manager serves ("READY=1" to the unit's socket; "@" names an abstract
// one).
void notifyReady(const std::string& socketPath) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof a.sun_path) return;
  std::memcpy(a.sun_path, socketPath.data(), socketPath.size());
  if (a.sun_path[0] == '@') a.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const char msg[] = "READY=1";
  (void)!sendto(fd, msg, sizeof msg - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size()));
  close(fd);
}

class Manager {
 public:
  int Run();

 private:
  // Whether this process now serves the root, another manager does, or neither.
  enum class Claim { Ours, Served, Failed };
  Claim lock();
  // The lock and the socket a retiring manager handed over, when they are what they say.
  bool adoptHeld();
  // Serving from here on: in a child that nobody waits for, or in this process under systemd.
  bool start();
  bool daemonize();
  bool setUp();
  // Runs the successor in this process's place, with the lock and the socket; returns only when
  // that failed.
  void handOver();
  // Restarts that are due, starts that took too long, the end of a shutdown: when to look
  // again, or nothing once a shutdown is complete.
  std::optional<TimePoint> timers(TimePoint now);
  // Waits for the next event until `until` and handles what is ready; false on a failed wait.
  bool pollOnce(TimePoint until);
  void onClient(int fd);
  // A request let through the gate the request table gives it, to its handler. `passed` is a
  // descriptor that came with the request; `hold` asks that the client be left waiting for a
  // further reply after this one.
  Json handle(int fd, Client& c, const Json& req, int passed, bool* deferred, bool* hold);
  // The manager's own requests: "connect", "shutdown" (answered once done: `*deferred`) and
  // "retire".
  Json connect(Client& c, const Json& req);
  Json shutdown(int fd, Client& c, bool* deferred);
  Json retire(Client& c, const Json& req);
  void reapOrphans();

  ManagerLog log_;
  Connections conns_{log_};
  ServiceTable table_{log_};
  Supervisor supervisor_{table_, conns_, log_};
  Prompt prompt_{conns_, log_};
  int lock_ = -1, signals_ = -1;
  TimePoint lastCheck_{};
  std::vector<int> shutdownWaiters_;
  // Asked to retire: it shuts down once the prompt's programs have ended, then hands over to the
  // successor when there is one.
  bool retiring_ = false;
  std::vector<std::string> successor_;
  std::vector<std::string> ranAtRetirement_;  // the services the successor starts again
  std::optional<std::string> notifySocket_ = takeVariable(kNotifyVariable);
  std::optional<std::string> handedOver_ = takeVariable(kHandedOverVariable);
  std::optional<std::string> held_ = takeVariable(kHeldVariable);
  bool adopted_ = false;  // the lock and the socket came from the predecessor
};

bool Manager::adoptHeld() {
  int lockFd = -1, listenFd = -1;
  char end = 0;
  if (std::sscanf(held_->c_str(), "%d,%d%c", &lockFd, &listenFd, &end) != 2 || lockFd < 0 || listenFd < 0) return false;
  struct stat a{}, b{};
  // The lock file's own descriptor, still locked by this process...
  if (fstat(lockFd, &a) != 0 || ::stat(wire::LockPath().c_str(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino || flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    for (int fd : {lockFd, listenFd}) {
      if (fd > 2) close(fd);
    }
    return false;
  }
  // ...and a socket that listens on the root's path. What is not is let go of, so that the
  // lock is claimed afresh.
  if (!conns_.Adopt(listenFd, wire::SocketPath())) {
    for (int fd : {lockFd, listenFd}) {
      if (fd > 2) close(fd);
    }
    return false;
  }
  fcntl(lockFd, F_SETFD, FD_CLOEXEC);
  lock_ = lockFd;
  return true;
}

Manager::Claim Manager::lock() {
  umask(022);
  for (const std::string& d : {Root() + "/run", wire::DatabaseDir(), Root() + "/var/log"}) {
    if (MakeDirs(d, 0755)) return Claim::Failed;
  }
  if (handedOver_ && held_ && adoptHeld()) {
    adopted_ = true;
    log_.Open(wire::LogPath());
    return Claim::Ours;
  }
  lock_ = ::open(wire::LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_ < 0) return Claim::Failed;
  // The lock's holder serves the root while its socket is there. One that is ending takes the
  // socket away before it lets go of the lock: a caller that found no socket started this one
  // to connect, so it waits for the root rather than leave the caller with nobody.
  const auto deadline = SteadyClock::now() + kLockWait;
  while (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Claim::Failed;
    struct stat st{};
    if (::stat(wire::SocketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return Claim::Served;
    if (SteadyClock::now() >= deadline) return Claim::Failed;
    std::this_thread::sleep_for(milliseconds(20));
  }
  log_.Open(wire::LogPath());
  return Claim::Ours;
}

bool Manager::setUp() {
  if (!adopted_ && !conns_.Listen(wire::SocketPath())) return false;

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Orphans of the services (a crashed service's worker) come here and are reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  supervisor_.WatchSessions();
  return true;
}

void Manager::onClient(int fd) {
  int passed = -1;
  auto req = wire::Receive(fd, 0, nullptr, &passed);
  if (!req) {
    conns_.Drop(fd);
    return;
  }
  Client* client = conns_.Find(fd);
  if (!client) {
    if (passed >= 0) close(passed);
    return;
  }
  Client& c = *client;
  c.lastAsked = SteadyClock::now();
  bool deferred = false, hold = false;
  Json r;
  try {
    r = handle(fd, c, *req, passed, &deferred, &hold);
  } catch (const std::exception& e) {  // a malformed request never ends the manager
    r = wire::ErrorReply(kErrInvalidParameter, "malformed request");
  }
  if (passed >= 0) close(passed);
  if (deferred) {
    c.waiting = true;
    return;
  }
  if (!wire::Send(fd, r, false)) {
    conns_.Drop(fd);
    return;
  }
  if (hold) c.waiting = true;
}

Json Manager::handle(int fd, Client& c, const Json& req, int passed, bool* deferred, bool* hold) {
  std::string op;
  (void)ReadString(req, "op", &op);
  const wire::RequestKind* kind = wire::FindRequest(op);
  // Until it connected a caller learns nothing, not even which requests there are.
  if (!c.connected && (!kind || kind->gate != wire::Gate::Anyone)) return wire::ErrorReply(kErrAccessDenied);
  if (!kind) return wire::ErrorReply(kErrInvalidParameter, "unknown request");
  Service* s = nullptr;
  switch (kind->gate) {
    case wire::Gate::Anyone:
    case wire::Gate::Connected:
      break;
    case wire::Gate::Root:
      if (c.uid != 0) return wire::ErrorReply(kErrAccessDenied);
      break;
    case wire::Gate::ManagerRight:
      if ((c.managerAccess & kind->rights) != kind->rights) return wire::ErrorReply(kErrAccessDenied);
      break;
    case wire::Gate::Handle:
    case wire::Gate::Control: {
      std::optional<wire::HandleNeed> need = kind->gate == wire::Gate::Control
                                                 ? wire::ControlNeed(wire::U32(req, "control"))
                                                 : wire::HandleNeed{kind->rights, kind->reachesDeleted};
      if (!need) return wire::ErrorReply(kErrInvalidServiceControl);
      Json err;
      s = table_.Of(c, req, *need, &err);
      if (!s) return err;
      break;
    }
  }
  switch (kind->id) {
    case wire::Request::Connect: return connect(c, req);
    case wire::Request::Open: return table_.Open(c, req);
    case wire::Request::Create: return table_.Create(c, req);
    case wire::Request::Close: return table_.Close(c, req);
    case wire::Request::QueryStatus: return table_.QueryStatus(*s);
    case wire::Request::QueryConfig: return table_.QueryConfig(*s);
    case wire::Request::ChangeConfig: return table_.ChangeConfig(*s, req);
    case wire::Request::SetSecurity: return table_.SetSecurity(c, *s, req);
    case wire::Request::QueryFailureActions: return table_.QueryFailureActions(*s);
    case wire::Request::SetFailureActions: return table_.SetFailureActions(*s, req);
    case wire::Request::Delete: return table_.Delete(*s);
    case wire::Request::Start: return supervisor_.Start(fd, *s, req, deferred);
    case wire::Request::Control: return supervisor_.Control(*s, req);
    case wire::Request::Elevate: return prompt_.Elevate(fd, c, req, passed, hold);
    case wire::Request::Shutdown: return shutdown(fd, c, deferred);
    case wire::Request::Retire: return retire(c, req);
  }
  return wire::ErrorReply(kErrInvalidParameter, "unknown request");
}

Json Manager::connect(Client& c, const Json& req) {
  uint32_t access = wire::U32(req, "access");
  if ((access & ~wire::ManagerRights(c.uid)) != 0) return wire::ErrorReply(kErrAccessDenied);
  c.connected = true;
  c.managerAccess = access;
  return OkReply();
}

Json Manager::shutdown(int fd, Client& c, bool* deferred) {
  shutdownWaiters_.push_back(fd);
  supervisor_.BeginShutdown(Format("asked by process %d", c.pid));
  *deferred = true;
  return {};
}

Json Manager::retire(Client& c, const Json& req) {
  std::vector<std::string> successor;
  if (req.contains("successor") && req["successor"].is_array()) {
    for (const auto& a : req["successor"]) {
      if (!a.is_string()) return wire::ErrorReply(kErrInvalidParameter);
      successor.push_back(a.get<std::string>());
    }
  }
  if (!successor.empty() && (successor[0].empty() || successor[0][0] != '/')) {
    return wire::ErrorReply(kErrInvalidParameter, "the successor must be named by its full path");
  }
  retiring_ = true;
  successor_ = std::move(successor);
  log_("to retire once the programs run at the prompt have ended (asked by process %d)%s", c.pid,
       successor_.empty() ? std::string() : ", then hand over to " + successor_[0]);
  return OkReply();
}

void Manager::reapOrphans() {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    bool ours = prompt_.Ended(info.si_pid) || supervisor_.Ended(info.si_pid);
    if (!ours) waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

bool Manager::start() {
  if (!notifySocket_ && !handedOver_) return daemonize();
  // systemd started it and follows this process, or a retiring manager handed this process over
  // (already nobody's child): it serves here.
  if (!setUp()) return false;
  table_.Load();
  log_("serving %d service(s)%s", table_.Size(), handedOver_ ? " (handed over)" : "");
  return true;
}

bool Manager::daemonize() {
  // The process that started us waits until the socket accepts; the manager itself goes on
  // in a child, so that it is nobody's child to wait for.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid > 0) {
    close(ready[1]);
    char c = 0;
    ssize_t n;
    do {
      n = read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? 0 : 1);
  }
  close(ready[0]);
  if (!setUp()) return false;
  table_.Load();
  log_("serving %d service(s)%s", table_.Size(), handedOver_ ? " (handed over)" : "");
  (void)!write(ready[1], "r", 1);
  close(ready[1]);
  return true;
}

std::optional<TimePoint> Manager::timers(TimePoint now) {
  if (now - lastCheck_ >= seconds(1)) {
    lastCheck_ = now;
    if (!supervisor_.ShuttingDown() && !conns_.StillOurs()) supervisor_.BeginShutdown("the socket was taken away");
  }
  if (retiring_ && !supervisor_.ShuttingDown() && prompt_.Idle()) {
    ranAtRetirement_ = supervisor_.RunningServices();
    supervisor_.BeginShutdown("retiring");
  }
  TimePoint next = now + seconds(1);
  conns_.Tick(now, &next);
  if (!supervisor_.Tick(now, &next)) return std::nullopt;
  return next;
}

bool Manager::pollOnce(TimePoint until) {
  enum Kind { Listen, Signals, Watch, ClientFd, Channel, Exit, ElevatedExit };
  std::vector<pollfd> fds;
  std::vector<std::pair<Kind, std::string>> what;  // and the client's fd or the service's key
  auto add = [&](int fd, Kind kind, const std::string& key = "") {
    fds.push_back({fd, POLLIN, 0});
    what.emplace_back(kind, key);
  };
  if (!supervisor_.ShuttingDown() && conns_.Accepting(SteadyClock::now())) add(conns_.ListenFd(), Listen);
  add(signals_, Signals);
  if (supervisor_.WatchFd() >= 0) add(supervisor_.WatchFd(), Watch);
  conns_.ForEach([&](int fd, const Client& c) {
    if (!c.waiting) add(fd, ClientFd, std::to_string(fd));
  });
  table_.ForEach([&](const std::string& key, const Service& s) {
    if (s.run.channel >= 0) add(s.run.channel, Channel, key);
    if (s.run.proc) add(s.run.proc->Fd(), Exit, key);
  });
  prompt_.ForEachRunning([&](pid_t pid, int fd) { add(fd, ElevatedExit, std::to_string(pid)); });
  int ms = static_cast<int>(
      std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(until - SteadyClock::now()).count() + 1));
  int n = poll(fds.data(), fds.size(), ms);
  if (n < 0) return errno == EINTR;
  // Each entry is looked up again: handling an earlier one may have changed what is there.
  for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    const auto& [kind, key] = what[i];
    switch (kind) {
      case Listen:
        conns_.Accept();
        break;
      case Signals: {
        signalfd_siginfo si;
        while (read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo != SIGCHLD) supervisor_.BeginShutdown(Format("signal %d", si.ssi_signo));
        }
        reapOrphans();
        break;
      }
      case Watch:
        supervisor_.OnWatch();
        break;
      case ClientFd: {
        const int fd = std::stoi(key);
        if (const Client* c = conns_.Find(fd); c && !c->waiting) onClient(fd);
        break;
      }
      case Channel:
        supervisor_.OnChannel(key);
        break;
      case Exit:
        supervisor_.OnExit(key);
        break;
      case ElevatedExit:
        prompt_.OnExit(std::stoi(key));
        break;
    }
  }
  return true;
}

int Manager::Run() {
  // Another manager serving this root is success: the caller connects to that one.
  switch (lock()) {
    case Claim::Ours:
      break;
    case Claim::Served:
      return 0;
    case Claim::Failed:
      return 1;
  }
  if (!start()) return 1;
  // Its start stands for the computer's: what was left to delete at the next restart goes now.
  // A successor's does not: the computer has not started again.
  if (!handedOver_) {
    if (Error e = CarryOutRestartDeletes()) log_("deleting at restart: %v", e);
    supervisor_.StartAutomatic();
  } else {
    // What ran before runs again; what was stopped stays so.
    std::vector<std::string> ran;
    for (size_t at = 0, end; (end = handedOver_->find('/', at)) != std::string::npos; at = end + 1) {
      ran.push_back(handedOver_->substr(at, end - at));
    }
    supervisor_.StartAgain(ran);
  }
  // systemd counts the computer's start as done once what starts with it has been started.
  if (notifySocket_) notifyReady(*notifySocket_);
  lastCheck_ = SteadyClock::now();
  for (;;) {
    auto next = timers(SteadyClock::now());
    if (!next || !pollOnce(*next)) break;
  }
  log_("stopped");
  // The successor goes on with the lock and the socket; only when it cannot start does the
  // root go free.
  if (!successor_.empty() && shutdownWaiters_.empty()) handOver();
  if (conns_.StillOurs()) ::unlink(wire::SocketPath().c_str());
  // The root is free before the shutdown is answered: the next call of whoever asked for it
  // may start a manager at once, which must not find this one still holding the lock.
  close(lock_);
  lock_ = -1;
  std::vector<int> waiters = shutdownWaiters_;
  conns_.Reply(waiters, OkReply());
  return successor_.empty() || !waiters.empty() ? 0 : 1;
}

void Manager::handOver() {
  auto program = CheckRootOnly(successor_[0]);
  if (!program.ok()) {
    log_("cannot hand over to %s: %v", successor_[0], program.error());
    return;
  }
  std::vector<std::string> args = successor_;
  args[0] = *program;
  std::string ran;
  for (const std::string& key : ranAtRetirement_) ran += key + "/";
  const int listenFd = conns_.ListenFd();
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  std::string(kHandedOverVariable) + "=" + ran,
                                  Format("%s=%d,%d", kHeldVariable, lock_, listenFd)};
  // Under systemd the successor is this same process, which the unit follows.
  if (notifySocket_) env.push_back(std::string(kNotifyVariable) + "=" + *notifySocket_);
  // The tests' redirects, as every process started here is given them where they are built in.
  for (const char* name : {kRootVariable, kTimeScaleVariable}) {
    const char* v = build::kTestHooks ? std::getenv(name) : nullptr;
    if (v && *v) env.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  log_("handing over to %s", *program);
  // The signals blocked for this process's signalfd are the successor's to set up.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  fcntl(lock_, F_SETFD, 0);
  fcntl(listenFd, F_SETFD, 0);
  ::execve(argv[0], argv.data(), envp.data());
  const int failed = errno;
  fcntl(lock_, F_SETFD, FD_CLOEXEC);
  fcntl(listenFd, F_SETFD, FD_CLOEXEC);
  log_("cannot hand over to %s: %s", *program, std::strerror(failed));
}

}  // namespace

int RunServiceManager() {
  Manager m;
  return m.Run();
}

}  // namespace qm::platform
