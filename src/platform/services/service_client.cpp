// The callers' side of the service manager: one socket connection per ServiceManager, shared by
// its handles; the manager keeps the handles and checks every request against them.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/process.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"
#include "platform/system/protected.h"

namespace qm::platform {

namespace detail {

class ManagerConn {
 public:
  explicit ManagerConn(int fd) : fd_(fd) {}
  ~ManagerConn() {
    if (fd_ >= 0) close(fd_);
  }

  bool offline() const { return fd_ < 0; }

  // One request, with its fields, and its reply.
  Result<Json> Call(wire::Request request, Json fields = nullptr) {
    const Json req = wire::Message(request, std::move(fields));
    std::lock_guard<std::mutex> lk(mu_);
    if (fd_ < 0) return ServiceFailure(kErrManagerNotRunning);
    // Starting a service waits for its process, and a shutdown for every service to end.
    if (!wire::Send(fd_, req)) return wire::SendFailure(fd_);
    auto reply = wire::Receive(fd_, 180000);
    if (!reply) return ServiceFailure(kErrManagerNotRunning);
    if (Error e = wire::ReplyError(*reply)) return e;
    return std::move(*reply);
  }

  // Without a running manager: the handles opened from the database.
  std::mutex offlineMu;
  std::map<uint64_t, std::string> offlineHandles;  // id -> record key
  uint64_t nextOffline = 1;

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace detail

namespace {

// Starts the manager program; it answers on its socket before its first process ends.
Error startManager() {
  std::vector<std::string> command = ServiceManagerCommand();
  if (command.empty() || command[0].empty()) return Error::New("the service manager program is missing");
  const std::string& program = command[0];
  // It runs as root: a copy that others could change (a user's copy of this program) is never
  // started.
  auto trusted = CheckRootOnly(program);
  if (!trusted.ok()) {
    if (const auto* x = trusted.error().As<Exposed>()) {
      return Errorf("the service manager %s can be changed by others than the administrators (%s), so it is not "
                    "started",
                    program, x->why);
    }
    return Errorf("cannot start the service manager: %w", trusted.error());
  }
  SpawnOptions o;
  o.argv = command;
  o.argv[0] = *trusted;
  o.env = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  o.newSession = true;
  o.dir.assign(1, '/');  // (assigning the literal trips a false -Wrestrict of GCC 12)
  auto p = Process::Spawn(o);
  if (!p.ok()) return Errorf("cannot start the service manager: %w", p.error());
  auto st = (*p)->Wait(After(std::chrono::seconds(20)));
  if (!st) {
    (*p)->Kill();
    (*p)->Wait();
    return Error::New("the service manager did not start in time");
  }
  if (*st != 0) return Errorf("the service manager could not start (%s)", ExitText(*st));
  return {};
}

Result<Json> readRecord(const std::string& key) {
  std::string path = wire::DatabaseDir() + "/" + key + ".json";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return ServiceFailure(kErrServiceDoesNotExist);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto j = ParseJSON(text);
  if (!j.ok() || !j->is_object()) return ServiceFailure(kErrServiceDoesNotExist);
  return std::move(*j);
}

}  // namespace

Result<std::unique_ptr<ServiceManager>> ServiceManager::Connect(uint32_t access, bool start) {
  int fd = wire::Dial();
  if (fd < 0 && (errno == ENOENT || errno == ECONNREFUSED) && geteuid() == 0 && start) {
    if (Error e = startManager()) return e;
    auto deadline = After(std::chrono::seconds(10));
    while ((fd = wire::Dial()) < 0 && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return Wrap(SysError("connect", wire::SocketPath(), errno), "the service manager does not answer");
  }
  if (fd < 0) {
    // Nothing runs without the manager; what is installed can still be read.
    if ((access & ~wire::ManagerRights(geteuid())) != 0) return ServiceFailure(kErrAccessDenied);
    return std::unique_ptr<ServiceManager>(new ServiceManager(std::make_shared<detail::ManagerConn>(-1)));
  }
  auto conn = std::make_shared<detail::ManagerConn>(fd);
  auto r = conn->Call(wire::Request::Connect, {{"access", access}});
  if (!r.ok()) return r.error();
  return std::unique_ptr<ServiceManager>(new ServiceManager(conn));
}

ServiceManager::~ServiceManager() = default;

Result<std::unique_ptr<ServiceHandle>> ServiceManager::Open(const std::string& name, uint32_t access) {
  if (conn_->offline()) {
    if (!wire::ValidName(name)) return ServiceFailure(kErrInvalidName);
    QM_ASSIGN_OR_RETURN(Json rec, readRecord(wire::Key(name)));
    uint32_t granted = wire::Granted(wire::RulesFrom(rec.value("access", Json::array())), geteuid());
    if ((access & ~granted) != 0) return ServiceFailure(kErrAccessDenied);
    std::lock_guard<std::mutex> lk(conn_->offlineMu);
    uint64_t id = conn_->nextOffline++;
    conn_->offlineHandles[id] = wire::Key(name);
    return std::unique_ptr<ServiceHandle>(new ServiceHandle(conn_, id));
  }
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::Open, {{"name", name}, {"access", access}}));
  return std::unique_ptr<ServiceHandle>(new ServiceHandle(conn_, wire::U64(r, "handle")));
}

Result<std::unique_ptr<ServiceHandle>> ServiceManager::Create(const std::string& name, const ServiceConfig& config,
                                                              uint32_t access) {
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::Create,
                                           {{"name", name}, {"config", wire::ToJson(config)}, {"access", access}}));
  return std::unique_ptr<ServiceHandle>(new ServiceHandle(conn_, wire::U64(r, "handle")));
}

Error ServiceManager::Shutdown() { return conn_->Call(wire::Request::Shutdown).error(); }

Error ServiceManager::Retire(const std::vector<std::string>& successor) {
  return conn_->Call(wire::Request::Retire, {{"successor", successor}}).error();
}

ServiceHandle::~ServiceHandle() {
  if (conn_->offline()) {
    std::lock_guard<std::mutex> lk(conn_->offlineMu);
    conn_->offlineHandles.erase(id_);
    return;
  }
  (void)conn_->Call(wire::Request::Close, {{"handle", id_}});
}

Error ServiceHandle::Start(const std::vector<std::string>& args) {
  return conn_->Call(wire::Request::Start, {{"handle", id_}, {"args", args}}).error();
}

Result<ServiceStatus> ServiceHandle::Control(uint32_t control) {
  if (conn_->offline()) return ServiceFailure(kErrServiceNotActive);  // nothing runs without the manager
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::Control, {{"handle", id_}, {"control", control}}));
  return wire::StatusFrom(r.value("status", Json::object()));
}

Result<ServiceStatus> ServiceHandle::QueryStatus() {
  if (conn_->offline()) {
    ServiceStatus s;
    s.State = kServiceStopped;
    return s;
  }
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::QueryStatus, {{"handle", id_}}));
  return wire::StatusFrom(r.value("status", Json::object()));
}

Result<ServiceConfig> ServiceHandle::QueryConfig() {
  if (conn_->offline()) {
    std::string key;
    {
      std::lock_guard<std::mutex> lk(conn_->offlineMu);
      key = conn_->offlineHandles[id_];
    }
    QM_ASSIGN_OR_RETURN(Json rec, readRecord(key));
    return wire::ConfigFrom(rec.value("config", Json::object()));
  }
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::QueryConfig, {{"handle", id_}}));
  return wire::ConfigFrom(r.value("config", Json::object()));
}

Error ServiceHandle::ChangeConfig(const ServiceConfigChange& change) {
  Json c = Json::object();
  if (change.StartType) c["start_type"] = *change.StartType;
  if (change.BinaryPath) c["binary_path"] = *change.BinaryPath;
  if (change.DisplayName) c["display_name"] = *change.DisplayName;
  if (change.Description) c["description"] = *change.Description;
  return conn_->Call(wire::Request::ChangeConfig, {{"handle", id_}, {"change", c}}).error();
}

Error ServiceHandle::SetSecurity(const std::vector<AccessRule>& dacl) {
  return conn_->Call(wire::Request::SetSecurity, {{"handle", id_}, {"dacl", wire::ToJson(dacl)}}).error();
}

Result<FailureActions> ServiceHandle::QueryFailureActions() {
  QM_ASSIGN_OR_RETURN(Json r, conn_->Call(wire::Request::QueryFailureActions, {{"handle", id_}}));
  return wire::FailureActionsFrom(r.value("failure_actions", Json::object()));
}

Error ServiceHandle::SetFailureActions(const FailureActions& actions) {
  return conn_->Call(wire::Request::SetFailureActions, {{"handle", id_}, {"failure_actions", wire::ToJson(actions)}})
      .error();
}

Error ServiceHandle::Delete() { return conn_->Call(wire::Request::Delete, {{"handle", id_}}).error(); }

}  // namespace qm::platform
