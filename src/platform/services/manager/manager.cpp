// The service manager's own process: one thread, one poll loop over its socket, its clients,
// its services' channels and pidfds, the seat's session watch and its signals.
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/services/service_wire.h"
#include "platform/process.h"
#include "platform/system/restart.h"
#include "platform/services/services.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"

namespace qm::platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a started service has to reach the manager, and how long a shutdown waits.
constexpr auto kStartWait = seconds(30);
constexpr auto kShutdownWait = seconds(20);
// How long a manager that is starting waits for one that is ending to let go of the root.
constexpr auto kLockWait = seconds(10);

// What one local user may hold of the manager, so that no user can tie it up for the others
// (root, whose processes are the system's own, is not limited): connections of one user and
// of all users together, how long a connection may sit without asking anything, and how many
// handles one connection may keep open.
constexpr size_t kMaxUserConnections = 32;
constexpr size_t kMaxConnections = 256;
constexpr auto kIdleClose = seconds(60);
constexpr size_t kMaxHandles = 256;
// Connections taken per turn of the loop, and the pause after a failing accept, so that a
// listening socket that stays ready cannot keep the loop from everything else.
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptPause = milliseconds(100);

struct Client {
  uid_t uid = 0;
  pid_t pid = 0;
  bool connected = false;
  uint32_t managerAccess = 0;
  std::map<uint64_t, std::pair<std::string, uint32_t>> handles;  // id -> (service key, rights)
  bool waiting = false;  // its reply is deferred; it sends nothing meanwhile
  TimePoint lastAsked{};  // its last request, or when it connected
};

struct Service {
  std::string name;
  ServiceConfig config;
  FailureActions failure;
  std::vector<AccessRule> access;
  bool deleted = false;

  ServiceStatus status;
  std::unique_ptr<Process> proc;
  int channel = -1;
  bool hello = false;
  bool reportedStopped = false;
  std::vector<std::string> args;
  std::vector<int> startWaiters;
  TimePoint startDeadline{};
  // A start asked for once the service had said it stopped but before its process ended: it
  // runs when that process is gone.
  std::optional<std::vector<std::string>> startAgain;
  int failures = 0;
  TimePoint lastFailure{};
  std::optional<TimePoint> restartAt;
};

// A program run for a caller who was granted administrator rights at the prompt.
struct Elevated {
  std::unique_ptr<Process> proc;
  int waiter = -1;  // the client that waits for its end, or -1
};

// What the administrator prompt answers.
enum class Consent { Decline, Approve, ApproveWithoutHandle };

class Manager {
 public:
  int Run();

 private:
  template <class... A>
  void log(std::string_view fmt, const A&... a) {
    if (!log_) return;
    std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &t);
    std::string line = stamp + Format(fmt, a...) + "\n";
    std::fputs(line.c_str(), log_);
    std::fflush(log_);
  }

  // Whether this process now serves the root, another manager does, or neither.
  enum class Claim { Ours, Served, Failed };
  Claim lock();
  bool daemonize();
  bool setUp();
  // Restarts that are due, starts that took too long, the end of a shutdown: when to look
  // again, or nothing once a shutdown is complete.
  std::optional<TimePoint> timers(TimePoint now);
  // Waits for the next event until `until` and handles what is ready; false on a failed wait.
  bool pollOnce(TimePoint until);
  void loadDatabase();
  Error save(const std::string& key);
  void accept();
  // Takes a connection while no descriptor is left: root's is kept (another user's longest idle
  // one gives way), anyone else's is turned away.
  void acceptWithReserve();
  void admit(int fd, const ucred& cred);
  void turnAway(int fd, uid_t uid, const char* why);
  void closeIdle(TimePoint now, TimePoint* next);
  void onClient(int fd);
  void dropClient(int fd);
  // `passed` is a descriptor that came with the request (the handler owns it); `hold` asks that
  // the client be left waiting for a further reply after this one.
  Json handle(int fd, Client& c, const Json& req, int passed, bool* deferred, bool* hold);
  Json changeConfig(Service& s, const Json& req);
  Json elevate(int fd, Client& c, const Json& req, int passed, bool* hold);
  Consent consentFor(uid_t uid);
  void onElevatedExit(pid_t pid);
  Json open(Client& c, const std::string& name, uint32_t access);
  Json create(Client& c, const Json& req);
  Service* serviceOf(Client& c, const Json& req, uint32_t need, Json* err);
  Error startService(const std::string& key, const std::vector<std::string>& args);
  Json control(Service& s, uint32_t control);
  void onChannel(const std::string& key);
  void closeChannel(Service& s);
  void onExit(const std::string& key);
  void failed(const std::string& key, Service& s);
  void reply(std::vector<int>& waiters, const Json& msg);
  void sessionChanged();
  void beginShutdown(const std::string& why);
  void reapOrphans();
  bool socketStillOurs();

  std::FILE* log_ = nullptr;
  int lock_ = -1, listen_ = -1, signals_ = -1;
  int reserve_ = -1;  // a descriptor kept free for accepting when none is left
  TimePoint acceptPausedUntil_{};
  std::map<uid_t, size_t> perUser_;  // connections of each user but root
  size_t others_ = 0;                // connections of all users but root
  TimePoint lastRefusalLog_{};
  ino_t socketIno_ = 0;
  TimePoint lastCheck_{};
  std::unique_ptr<SessionWatch> watch_;
  uint32_t lastSession_ = kNoSession;
  std::optional<uid_t> lastUser_;
  std::map<int, Client> clients_;
  std::map<std::string, Service> services_;
  std::map<pid_t, Elevated> elevated_;
  uint64_t nextHandle_ = 1;
  bool shuttingDown_ = false;
  TimePoint shutdownDeadline_{};
  std::vector<int> shutdownWaiters_;
};

Manager::Claim Manager::lock() {
  umask(022);
  for (const std::string& d : {Root() + "/run", wire::DatabaseDir(), Root() + "/var/log"}) {
    if (MakeDirs(d, 0755)) return Claim::Failed;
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
  log_ = std::fopen(wire::LogPath().c_str(), "ae");
  return Claim::Ours;
}

bool Manager::setUp() {
  std::string path = wire::SocketPath();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    log("the socket path %s is too long", path);
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());  // a socket left by a manager that died; the lock says none serves it
  listen_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 64) != 0) {
    log("cannot serve on %s: %s", path, std::strerror(errno));
    return false;
  }
  // Everyone may ask; what each caller may do is checked for every request.
  chmod(path.c_str(), 0666);
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  socketIno_ = st.st_ino;
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  // Orphans of the services (a crashed service's worker) come here and are reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto w = SessionWatch::New();
  if (w.ok()) watch_ = std::move(*w);
  else log("cannot watch for session changes: %v", w.error());
  lastSession_ = ActiveConsoleSession();
  if (auto s = LookupSession(lastSession_); s.ok()) lastUser_ = s->user;
  return true;
}

void Manager::loadDatabase() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(wire::DatabaseDir(), ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    auto j = ParseJSON(text.str());
    if (!j.ok() || !j->is_object()) {
      log("ignoring the damaged record %s", e.path().string());
      continue;
    }
    Service s;
    (void)ReadString(*j, "name", &s.name);
    if (!wire::ValidName(s.name) || wire::Key(s.name) + ".json" != e.path().filename().string()) {
      log("ignoring the record %s: its name does not match", e.path().string());
      continue;
    }
    s.config = wire::ConfigFrom(j->value("config", Json::object()));
    s.failure = wire::FailureActionsFrom(j->value("failure_actions", Json::object()));
    s.access = wire::RulesFrom(j->value("access", Json::array()));
    s.status.State = kServiceStopped;
    services_[wire::Key(s.name)] = std::move(s);
  }
}

Error Manager::save(const std::string& key) {
  const Service& s = services_.at(key);
  Json rec{{"name", s.name},
           {"config", wire::ToJson(s.config)},
           {"failure_actions", wire::ToJson(s.failure)},
           {"access", wire::ToJson(s.access)}};
  std::string path = wire::DatabaseDir() + "/" + key + ".json";
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << DumpJSON(rec, 2) << "\n";
    out.close();
    if (!out) return Errorf("cannot write %s", tmp);
  }
  chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return SysError("rename", path, errno);
  return {};
}

void Manager::accept() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      if ((errno == EMFILE || errno == ENFILE) && reserve_ >= 0) {
        acceptWithReserve();
        continue;
      }
      // Nothing to take now; the socket stays ready, so waiting on it would only spin.
      acceptPausedUntil_ = SteadyClock::now() + kAcceptPause;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(fd);
      continue;
    }
    admit(fd, cred);
  }
}

void Manager::acceptWithReserve() {
  close(reserve_);
  reserve_ = -1;
  int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0) {
    // Root's request is answered: the user connection that has been quiet the longest makes room.
    int idlest = -1;
    for (const auto& [cfd, c] : clients_) {
      if (c.uid != 0 && !c.waiting && (idlest < 0 || c.lastAsked < clients_.at(idlest).lastAsked)) idlest = cfd;
    }
    if (idlest >= 0) dropClient(idlest);
    admit(fd, cred);
  } else if (fd >= 0) {
    turnAway(fd, cred.uid, "no descriptor is left");
  }
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (reserve_ < 0) acceptPausedUntil_ = SteadyClock::now() + kAcceptPause;
}

void Manager::admit(int fd, const ucred& cred) {
  if (cred.uid != 0) {
    if (perUser_[cred.uid] >= kMaxUserConnections) return turnAway(fd, cred.uid, "it has too many connections");
    if (others_ >= kMaxConnections) return turnAway(fd, cred.uid, "users hold too many connections");
    ++perUser_[cred.uid];
    ++others_;
  }
  Client c;
  c.uid = cred.uid;
  c.pid = cred.pid;
  c.lastAsked = SteadyClock::now();
  clients_[fd] = c;
}

void Manager::turnAway(int fd, uid_t uid, const char* why) {
  // The caller reads why before it sees the connection closed. Nothing it sent may be left
  // unread at the close, which would reset the connection and lose the reason: no more can
  // come once reading is shut, and what came is read.
  (void)wire::Send(fd, wire::ErrorReply(kErrReqNotAccepted), false);
  shutdown(fd, SHUT_RD);
  char drop[512];
  while (recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  close(fd);
  auto now = SteadyClock::now();
  if (now - lastRefusalLog_ >= seconds(10)) {  // a flood would flood the log too
    lastRefusalLog_ = now;
    log("refusing connections of uid %d: %s", uid, why);
  }
}

void Manager::closeIdle(TimePoint now, TimePoint* next) {
  const auto idle = ScaledWait(kIdleClose);
  std::vector<int> quiet;
  for (const auto& [fd, c] : clients_) {
    if (c.uid == 0 || c.waiting) continue;
    if (now - c.lastAsked >= idle) {
      quiet.push_back(fd);
    } else {
      *next = std::min(*next, c.lastAsked + idle);
    }
  }
  for (int fd : quiet) dropClient(fd);
}

void Manager::dropClient(int fd) {
  auto it = clients_.find(fd);
  if (it != clients_.end() && it->second.uid != 0) {
    --others_;
    if (--perUser_[it->second.uid] == 0) perUser_.erase(it->second.uid);
  }
  if (it != clients_.end()) clients_.erase(it);
  close(fd);
}

void Manager::onClient(int fd) {
  int passed = -1;
  auto req = wire::Receive(fd, 0, nullptr, &passed);
  if (!req) {
    dropClient(fd);
    return;
  }
  Client& c = clients_[fd];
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
    dropClient(fd);
    return;
  }
  if (hold) c.waiting = true;
}

Json ok() { return Json{{"ok", true}}; }

// The configuration checks of a new service, which a change must pass too.
bool validConfig(const ServiceConfig& cfg) {
  auto argv = SplitCommandLine(cfg.BinaryPath);
  return cfg.Type == kServiceOwnProcess && cfg.StartType >= kStartAuto && cfg.StartType <= kStartDisabled &&
         !argv.empty() && !argv[0].empty() && argv[0][0] == '/';
}


Json Manager::handle(int fd, Client& c, const Json& req, int passed, bool* deferred, bool* hold) {
  std::string op;
  (void)ReadString(req, "op", &op);
  if (op == "connect") {
    uint32_t access = wire::U32(req, "access");
    if ((access & ~wire::ManagerRights(c.uid)) != 0) return wire::ErrorReply(kErrAccessDenied);
    c.connected = true;
    c.managerAccess = access;
    return ok();
  }
  if (!c.connected) return wire::ErrorReply(kErrAccessDenied);
  if (op == "open") {
    std::string name;
    (void)ReadString(req, "name", &name);
    return open(c, name, wire::U32(req, "access"));
  }
  if (op == "create") return create(c, req);
  if (op == "elevate") return elevate(fd, c, req, passed, hold);
  if (op == "close") {
    c.handles.erase(wire::U64(req, "handle"));
    return ok();
  }
  if (op == "shutdown") {
    if (c.uid != 0) return wire::ErrorReply(kErrAccessDenied);
    shutdownWaiters_.push_back(fd);
    beginShutdown(Format("asked by process %d", c.pid));
    *deferred = true;
    return {};
  }

  Json err;
  if (op == "start") {
    Service* s = serviceOf(c, req, kServiceStart, &err);
    if (!s) return err;
    if (s->config.StartType == kStartDisabled) return wire::ErrorReply(kErrServiceDisabled);
    if (s->status.State != kServiceStopped) return wire::ErrorReply(kErrServiceAlreadyRunning);
    std::vector<std::string> args;
    if (req.contains("args") && req["args"].is_array()) {
      for (const auto& a : req["args"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    std::string key = wire::Key(s->name);
    if (s->proc) {
      // Stopped, and its process is still ending: the start waits for that, as one process
      // of a service at a time is what the service may count on.
      if (!s->startAgain) {
        s->startAgain = std::move(args);
        s->startDeadline = SteadyClock::now() + kStartWait;  // ending is not a thing to hurry
        log("%s: to start once its stopped process has ended", s->name);
      }
      s->startWaiters.push_back(fd);
      *deferred = true;
      return {};
    }
    if (Error e = startService(key, args)) return wire::ErrorReply(2, e.Message());
    s->startWaiters.push_back(fd);
    *deferred = true;
    return {};
  }
  if (op == "control") {
    uint32_t ctl = wire::U32(req, "control");
    uint32_t need = ctl == kControlStop                ? kServiceStop
                    : ctl == kControlInterrogate       ? kServiceInterrogate
                    : (ctl >= 128 && ctl <= 255)       ? kServiceUserDefinedControl
                                                       : 0;
    if (need == 0) return wire::ErrorReply(kErrInvalidServiceControl);
    Service* s = serviceOf(c, req, need, &err);
    if (!s) return err;
    return control(*s, ctl);
  }
  if (op == "query_status") {
    Service* s = serviceOf(c, req, kServiceQueryStatus, &err);
    if (!s) return err;
    return Json{{"status", wire::ToJson(s->status)}};
  }
  if (op == "query_config") {
    Service* s = serviceOf(c, req, kServiceQueryConfig, &err);
    if (!s) return err;
    return Json{{"config", wire::ToJson(s->config)}};
  }
  if (op == "change_config") {
    Service* s = serviceOf(c, req, kServiceChangeConfig, &err);
    if (!s) return err;
    return changeConfig(*s, req);
  }
  if (op == "set_security") {
    Service* s = serviceOf(c, req, kWriteDac, &err);
    if (!s) return err;
    if (!req.contains("dacl") || !req["dacl"].is_array()) return wire::ErrorReply(kErrInvalidParameter);
    s->access = wire::RulesFrom(req["dacl"]);
    if (Error e = save(wire::Key(s->name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
    log("%s: access rights set by uid %d", s->name, c.uid);
    return ok();
  }
  if (op == "query_failure_actions") {
    Service* s = serviceOf(c, req, kServiceQueryConfig, &err);
    if (!s) return err;
    return Json{{"failure_actions", wire::ToJson(s->failure)}};
  }
  if (op == "set_failure_actions") {
    Service* s = serviceOf(c, req, kServiceChangeConfig, &err);
    if (!s) return err;
    FailureActions f = wire::FailureActionsFrom(req.value("failure_actions", Json::object()));
    for (const auto& a : f.Actions) {
      if (a.Type != kActionNone && a.Type != kActionRestart) return wire::ErrorReply(kErrInvalidParameter);
    }
    s->failure = f;
    if (Error e = save(wire::Key(s->name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
    return ok();
  }
  if (op == "delete") {
    Service* s = serviceOf(c, req, kDelete, &err);
    if (!s) return err;
    std::string key = wire::Key(s->name);
    s->deleted = true;
    s->restartAt.reset();
    ::unlink((wire::DatabaseDir() + "/" + key + ".json").c_str());
    log("%s: deleted", s->name);
    if (!s->proc) services_.erase(key);
    return ok();
  }
  return wire::ErrorReply(kErrInvalidParameter, "unknown request");
}

Json Manager::open(Client& c, const std::string& name, uint32_t access) {
  if (!wire::ValidName(name)) return wire::ErrorReply(kErrInvalidName);
  auto it = services_.find(wire::Key(name));
  if (it == services_.end()) return wire::ErrorReply(kErrServiceDoesNotExist);
  if (it->second.deleted) return wire::ErrorReply(kErrServiceMarkedForDelete);
  uint32_t granted = wire::Granted(it->second.access, c.uid);
  if ((access & ~granted) != 0) return wire::ErrorReply(kErrAccessDenied);
  if (c.handles.size() >= kMaxHandles) {
    return wire::ErrorReply(kErrNoSystemResources, "too many handles are open on this connection to the service manager");
  }
  uint64_t id = nextHandle_++;
  c.handles[id] = {it->first, access};
  return Json{{"handle", id}};
}

Json Manager::create(Client& c, const Json& req) {
  if (!(c.managerAccess & kManagerCreateService)) return wire::ErrorReply(kErrAccessDenied);
  std::string name;
  (void)ReadString(req, "name", &name);
  if (!wire::ValidName(name)) return wire::ErrorReply(kErrInvalidName);
  std::string key = wire::Key(name);
  if (auto it = services_.find(key); it != services_.end()) {
    return wire::ErrorReply(it->second.deleted ? kErrServiceMarkedForDelete : kErrServiceExists);
  }
  ServiceConfig cfg = wire::ConfigFrom(req.value("config", Json::object()));
  if (cfg.Account.empty()) cfg.Account = "LocalSystem";
  if (cfg.Account != "LocalSystem") return wire::ErrorReply(kErrInvalidServiceAccount);
  if (!validConfig(cfg)) return wire::ErrorReply(kErrInvalidParameter);
  Service s;
  s.name = name;
  s.config = cfg;
  s.access = DefaultServiceAccess();
  s.status.State = kServiceStopped;
  services_[key] = std::move(s);
  if (Error e = save(key)) {
    services_.erase(key);
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log("%s: created by uid %d (%s)", name, c.uid, cfg.BinaryPath);
  return open(c, name, wire::U32(req, "access"));
}

Json Manager::changeConfig(Service& s, const Json& req) {
  ServiceConfig cfg = s.config;
  const Json change = req.value("change", Json::object());
  if (!change.is_object()) return wire::ErrorReply(kErrInvalidParameter);
  if (change.contains("start_type")) cfg.StartType = wire::U32(change, "start_type", 0);
  for (auto [key, field] : {std::pair{"binary_path", &cfg.BinaryPath}, std::pair{"display_name", &cfg.DisplayName},
                            std::pair{"description", &cfg.Description}}) {
    if (change.contains(key) && ReadString(change, key, field)) return wire::ErrorReply(kErrInvalidParameter);
  }
  if (!validConfig(cfg)) return wire::ErrorReply(kErrInvalidParameter);
  ServiceConfig old = s.config;
  s.config = cfg;
  if (Error e = save(wire::Key(s.name))) {
    s.config = old;
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log("%s: configuration changed (%s)", s.name, cfg.BinaryPath);
  return ok();
}

Consent Manager::consentFor(uid_t uid) {
  // Only the administrators' own file counts: one that others could write would let anyone
  // approve themselves.
  std::string path = wire::ElevationPolicyPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Consent::Decline;
  struct stat st{};
  bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
  std::string text;
  char buf[4096];
  ssize_t n;
  while (trusted && text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (!trusted) {
    log("elevation: ignoring %s: it must be a file of root's that only root can write", path);
    return Consent::Decline;
  }
  std::string name;
  if (auto u = LookupUser(uid); u.ok()) name = u->name;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string who, answer;
    if (!(f >> who >> answer) || who[0] == '#') continue;
    if (who != "*" && who != std::to_string(uid) && (name.empty() || who != name)) continue;
    if (answer == "approve") return Consent::Approve;
    if (answer == "approve-no-handle") return Consent::ApproveWithoutHandle;
    return Consent::Decline;
  }
  return Consent::Decline;
}

Json Manager::elevate(int fd, Client& c, const Json& req, int passed, bool* hold) {
  std::string file, parameters;
  (void)ReadString(req, "file", &file);
  (void)ReadString(req, "parameters", &parameters);
  bool follow = false;
  (void)ReadBool(req, "follow", &follow);
  Consent consent = consentFor(c.uid);
  if (consent == Consent::Decline) {
    log("elevation: declined for uid %d (pid %d): %s %s", c.uid, c.pid, file, parameters);
    return wire::ErrorReply(kErrCancelled);
  }
  if (passed < 0 && (file.empty() || file[0] != '/')) return wire::ErrorReply(2, "the system cannot find the file specified");
  SpawnOptions o;
  o.argv = {file};
  for (auto& a : SplitCommandLine(parameters)) o.argv.push_back(std::move(a));
  // A clean environment, which says who asked (the caller as the socket knows it).
  o.env = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   std::string(kElevationRequesterVariable) + "=" + std::to_string(c.uid)};
  o.newSession = true;
  o.dir = "/";
  o.programFd = passed;
  auto p = Process::Spawn(o);
  if (!p.ok()) {
    log("elevation: cannot run %s for uid %d: %v", file, c.uid, p.error());
    return wire::ErrorReply(ErrnoOf(p.error()) == ENOENT ? 2 : kErrAccessDenied, p.error().Message());
  }
  pid_t pid = (*p)->Pid();
  log("elevation: approved for uid %d (pid %d): %s %s (pid %d)", c.uid, c.pid, file, parameters, pid);
  bool handle = follow && consent == Consent::Approve;
  Elevated e;
  e.proc = std::move(*p);
  if (handle) {
    e.waiter = fd;
    *hold = true;
  }
  elevated_[pid] = std::move(e);
  return Json{{"ok", true}, {"handle", handle}, {"pid", pid}};
}

void Manager::onElevatedExit(pid_t pid) {
  auto it = elevated_.find(pid);
  if (it == elevated_.end()) return;
  int status = it->second.proc->Wait().value_or(-1);
  if (it->second.waiter >= 0) {
    std::vector<int> w{it->second.waiter};
    reply(w, Json{{"exit", status}});
  }
  log("elevation: pid %d ended (%s)", pid, ExitText(status));
  elevated_.erase(it);
}

Service* Manager::serviceOf(Client& c, const Json& req, uint32_t need, Json* err) {
  auto h = c.handles.find(wire::U64(req, "handle"));
  if (h == c.handles.end()) {
    *err = wire::ErrorReply(kErrInvalidParameter, "the handle is invalid");
    return nullptr;
  }
  if ((h->second.second & need) != need) {
    *err = wire::ErrorReply(kErrAccessDenied);
    return nullptr;
  }
  auto it = services_.find(h->second.first);
  if (it == services_.end()) {
    *err = wire::ErrorReply(kErrServiceDoesNotExist);
    return nullptr;
  }
  if (it->second.deleted && need != kServiceQueryStatus && need != kServiceStop) {
    *err = wire::ErrorReply(kErrServiceMarkedForDelete);
    return nullptr;
  }
  return &it->second;
}

Error Manager::startService(const std::string& key, const std::vector<std::string>& args) {
  Service& s = services_.at(key);
  std::vector<std::string> argv = SplitCommandLine(s.config.BinaryPath);
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return SysError("socketpair", "", errno);
  SpawnOptions o;
  o.argv = argv;
  o.env = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   std::string(wire::kChannelVariable) + "=3"};
  o.pass = {sp[1]};
  o.newSession = true;
  o.dir = "/";
  auto p = Process::Spawn(o);
  close(sp[1]);
  if (!p.ok()) {
    close(sp[0]);
    log("%s: cannot start: %v", s.name, p.error());
    return p.error();
  }
  fcntl(sp[0], F_SETFL, O_NONBLOCK);
  s.proc = std::move(*p);
  s.channel = sp[0];
  s.hello = false;
  s.reportedStopped = false;
  s.args = {s.name};
  s.args.insert(s.args.end(), args.begin(), args.end());
  s.restartAt.reset();
  s.status = ServiceStatus{};
  s.status.State = kServiceStartPending;
  s.status.ProcessID = static_cast<uint32_t>(s.proc->Pid());
  s.startDeadline = SteadyClock::now() + ScaledWait(kStartWait);
  log("%s: started (pid %d)", s.name, s.proc->Pid());
  return {};
}

Json Manager::control(Service& s, uint32_t ctl) {
  if (s.status.State == kServiceStopped || !s.proc) return wire::ErrorReply(kErrServiceNotActive);
  if (!s.hello || s.status.State == kServiceStartPending || s.status.State == kServiceStopPending) {
    return wire::ErrorReply(kErrServiceCannotAcceptCtrl);
  }
  if (ctl == kControlStop && !(s.status.ControlsAccepted & kAcceptStop)) {
    return wire::ErrorReply(kErrInvalidServiceControl);
  }
  if (!wire::Send(s.channel, Json{{"op", "control"}, {"control", ctl}}, false)) {
    return wire::ErrorReply(kErrServiceCannotAcceptCtrl);
  }
  return Json{{"status", wire::ToJson(s.status)}};
}

void Manager::reply(std::vector<int>& waiters, const Json& msg) {
  for (int fd : waiters) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) continue;
    it->second.waiting = false;
    if (!wire::Send(fd, msg, false)) dropClient(fd);
  }
  waiters.clear();
}

void Manager::onChannel(const std::string& key) {
  Service& s = services_.at(key);
  for (;;) {
    bool timedOut = false;
    auto m = wire::Receive(s.channel, 0, &timedOut);
    if (!m) {
      if (!timedOut) closeChannel(s);
      return;
    }
    std::string op;
    (void)ReadString(*m, "op", &op);
    if (op == "hello" && !s.hello) {
      std::string name;
      (void)ReadString(*m, "name", &name);
      if (wire::Key(name) != key) {
        log("%s: its process says it is %q", s.name, name);
        closeChannel(s);
        return;
      }
      s.hello = true;
      wire::Send(s.channel, Json{{"op", "start"}, {"args", s.args}}, false);
      reply(s.startWaiters, ok());
    } else if (op == "status" && s.hello) {
      ServiceStatus st = wire::StatusFrom(m->value("status", Json::object()));
      st.ProcessID = s.status.ProcessID;
      if (st.State < kServiceStopped || st.State > kServiceRunning) continue;
      if (st.State != s.status.State) log("%s: state %d", s.name, st.State);
      s.status = st;
      if (st.State == kServiceStopped) s.reportedStopped = true;
    }
  }
}

void Manager::closeChannel(Service& s) {
  if (s.channel >= 0) close(s.channel);
  s.channel = -1;
}

void Manager::onExit(const std::string& key) {
  Service& s = services_.at(key);
  int status = s.proc->Wait().value_or(-1);
  // What it said before it ended is still in the channel (its stopped state, for one).
  if (s.channel >= 0) {
    try {
      onChannel(key);
    } catch (const std::exception&) {
    }
  }
  closeChannel(s);
  s.proc.reset();
  bool crashed = !s.reportedStopped;
  ServiceStatus reported = s.status;
  s.status = ServiceStatus{};
  s.status.State = kServiceStopped;
  s.status.ExitCode = crashed ? kErrProcessAborted : reported.ExitCode;
  s.status.SpecificExitCode = crashed ? 0 : reported.SpecificExitCode;
  std::optional<std::vector<std::string>> again = std::move(s.startAgain);
  s.startAgain.reset();
  if (again && !s.deleted && !shuttingDown_) {
    log("%s: stopped", s.name);
    // Its waiters are answered when the new process reaches the manager.
    if (Error e = startService(key, *again)) reply(s.startWaiters, wire::ErrorReply(2, e.Message()));
    return;
  }
  reply(s.startWaiters, wire::ErrorReply(again && s.deleted ? kErrServiceMarkedForDelete : kErrProcessAborted));
  if (crashed) {
    log("%s: the process ended unexpectedly (%s)", s.name, ExitText(status));
    failed(key, s);
  } else {
    log("%s: stopped", s.name);
  }
  if (s.deleted) services_.erase(key);
}

void Manager::failed(const std::string& key, Service& s) {
  if (shuttingDown_ || s.deleted) return;
  auto now = SteadyClock::now();
  if (s.failures > 0 && now - s.lastFailure > Scaled(seconds(s.failure.ResetPeriodSec))) s.failures = 0;
  ++s.failures;
  s.lastFailure = now;
  if (s.failure.Actions.empty()) return;
  const RecoveryAction& a = s.failure.Actions[std::min<size_t>(s.failures, s.failure.Actions.size()) - 1];
  if (a.Type != kActionRestart) return;
  auto delay = Scaled(milliseconds(a.DelayMs));
  s.restartAt = now + delay;
  log("%s: failure %d; restarting in %s", s.name, s.failures, FormatDuration(delay));
}

void Manager::sessionChanged() {
  uint32_t session = ActiveConsoleSession();
  std::optional<uid_t> user;
  if (auto r = LookupSession(session); r.ok()) user = r->user;
  if (session == lastSession_ && user == lastUser_) return;
  uint32_t event, id = session;
  if (session != lastSession_) {
    event = session == kNoSession ? kConsoleDisconnect : kConsoleConnect;
    if (session == kNoSession) id = lastSession_;
  } else {
    event = user ? kSessionLogon : kSessionLogoff;
  }
  lastSession_ = session;
  lastUser_ = user;
  for (auto& [key, s] : services_) {
    if (!s.hello || s.channel < 0 || !(s.status.ControlsAccepted & kAcceptSessionChange)) continue;
    // A service whose queue is full has a notice pending already.
    wire::Send(s.channel, Json{{"op", "control"}, {"control", kControlSessionChange}, {"event", event}, {"session", id}},
               false);
  }
}

void Manager::beginShutdown(const std::string& why) {
  if (!shuttingDown_) {
    log("shutting down: %s", why);
    shuttingDown_ = true;
    shutdownDeadline_ = SteadyClock::now() + kShutdownWait;
  }
  for (auto& [key, s] : services_) {
    s.restartAt.reset();
    if (!s.proc) continue;
    uint32_t ctl = s.status.ControlsAccepted & kAcceptShutdown ? kControlShutdown
                   : s.status.ControlsAccepted & kAcceptStop   ? kControlStop
                                                               : 0;
    if (!s.hello || ctl == 0 || !wire::Send(s.channel, Json{{"op", "control"}, {"control", ctl}}, false)) {
      s.proc->Kill();
    }
  }
}

void Manager::reapOrphans() {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    bool ours = elevated_.count(info.si_pid) > 0;
    if (ours) onElevatedExit(info.si_pid);
    for (auto& [key, s] : services_) {
      if (ours) break;
      if (s.proc && s.proc->Pid() == info.si_pid) {
        onExit(key);
        ours = true;
        break;
      }
    }
    if (!ours) waitpid(info.si_pid, nullptr, WNOHANG);
  }
}

bool Manager::socketStillOurs() {
  struct stat st{};
  return stat(wire::SocketPath().c_str(), &st) == 0 && st.st_ino == socketIno_;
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
  loadDatabase();
  log("serving %d service(s)", services_.size());
  (void)!write(ready[1], "r", 1);
  close(ready[1]);
  return true;
}

std::optional<TimePoint> Manager::timers(TimePoint now) {
  if (now - lastCheck_ >= seconds(1)) {
    lastCheck_ = now;
    if (!shuttingDown_ && !socketStillOurs()) beginShutdown("the socket was taken away");
  }
  TimePoint next = now + seconds(1);
  closeIdle(now, &next);
  if (acceptPausedUntil_ > now) next = std::min(next, acceptPausedUntil_);
  for (auto& [key, s] : services_) {
    if (s.restartAt && *s.restartAt <= now && !s.proc) {
      s.restartAt.reset();
      log("%s: restarting after a failure", s.name);
      if (startService(key, {})) failed(key, s);
    }
    if (s.restartAt) next = std::min(next, *s.restartAt);
    if (s.startAgain) {
      if (s.startDeadline <= now) {
        log("%s: its stopped process did not end in time to start it again", s.name);
        s.startAgain.reset();
        reply(s.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
      } else {
        next = std::min(next, s.startDeadline);
      }
    }
    if (s.proc && !s.hello) {
      if (s.startDeadline <= now) {
        log("%s: did not reach the manager in time", s.name);
        reply(s.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
        s.proc->Kill();
      } else {
        next = std::min(next, s.startDeadline);
      }
    }
  }
  if (shuttingDown_) {
    bool running = std::any_of(services_.begin(), services_.end(), [](auto& kv) { return kv.second.proc != nullptr; });
    if (!running) return std::nullopt;
    if (now >= shutdownDeadline_) {
      for (auto& [key, s] : services_) {
        if (s.proc) s.proc->Kill();
      }
    }
    next = std::min(next, shutdownDeadline_);
  }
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
  if (!shuttingDown_ && SteadyClock::now() >= acceptPausedUntil_) add(listen_, Listen);
  add(signals_, Signals);
  if (watch_) add(watch_->Fd(), Watch);
  for (auto& [fd, c] : clients_) {
    if (!c.waiting) add(fd, ClientFd, std::to_string(fd));
  }
  for (auto& [key, s] : services_) {
    if (s.channel >= 0) add(s.channel, Channel, key);
    if (s.proc) add(s.proc->Fd(), Exit, key);
  }
  for (auto& [pid, e] : elevated_) add(e.proc->Fd(), ElevatedExit, std::to_string(pid));
  int ms = static_cast<int>(
      std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(until - SteadyClock::now()).count() + 1));
  int n = poll(fds.data(), fds.size(), ms);
  if (n < 0) return errno == EINTR;
  // Each entry is looked up again: handling an earlier one may have changed what is there.
  for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    const auto& [kind, key] = what[i];
    auto svc = services_.find(key);
    switch (kind) {
      case Listen:
        accept();
        break;
      case Signals: {
        signalfd_siginfo si;
        while (read(signals_, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo != SIGCHLD) beginShutdown(Format("signal %d", si.ssi_signo));
        }
        reapOrphans();
        break;
      }
      case Watch:
        if (watch_->Drain()) sessionChanged();
        break;
      case ClientFd: {
        auto c = clients_.find(std::stoi(key));
        if (c != clients_.end() && !c->second.waiting) onClient(c->first);
        break;
      }
      case Channel:
        if (svc == services_.end() || svc->second.channel < 0) break;
        try {
          onChannel(key);
        } catch (const std::exception&) {
          closeChannel(svc->second);
        }
        break;
      case Exit:
        if (svc != services_.end() && svc->second.proc && !svc->second.proc->Alive()) onExit(key);
        break;
      case ElevatedExit: {
        auto e = elevated_.find(std::stoi(key));
        if (e != elevated_.end() && !e->second.proc->Alive()) onElevatedExit(e->first);
        break;
      }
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
  if (!daemonize()) return 1;
  // Its start stands for the computer's: what was left to delete at the next restart goes now.
  if (Error e = CarryOutRestartDeletes()) log("deleting at restart: %v", e);
  for (auto& [key, s] : services_) {
    if (s.config.StartType == kStartAuto) (void)startService(key, {});
  }
  lastCheck_ = SteadyClock::now();
  for (;;) {
    auto next = timers(SteadyClock::now());
    if (!next || !pollOnce(*next)) break;
  }
  log("stopped");
  if (socketStillOurs()) ::unlink(wire::SocketPath().c_str());
  // The root is free before the shutdown is answered: the next call of whoever asked for it
  // may start a manager at once, which must not find this one still holding the lock.
  close(lock_);
  lock_ = -1;
  std::vector<int> waiters = shutdownWaiters_;
  reply(waiters, ok());
  return 0;
}

}  // namespace

int RunServiceManager() {
  Manager m;
  return m.Run();
}

}  // namespace qm::platform
