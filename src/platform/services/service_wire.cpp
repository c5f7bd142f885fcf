#include "platform/services/service_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/sessions.h"

namespace qm::platform {

namespace {

const char* codeText(uint32_t code) {
  switch (code) {
    case kErrAccessDenied: return "access is denied";
    case kErrReqNotAccepted: return "the service manager takes no more connections of this user now; try again later";
    case kErrNoSystemResources: return "insufficient system resources exist to complete the requested service";
    case kErrInvalidParameter: return "the parameter is incorrect";
    case kErrInvalidName: return "the service name is not valid";
    case kErrInvalidServiceControl: return "the requested control is not valid for this service";
    case kErrServiceRequestTimeout: return "the service did not respond to the start or control request in a timely fashion";
    case kErrServiceAlreadyRunning: return "an instance of the service is already running";
    case kErrInvalidServiceAccount: return "the account name is invalid or does not exist";
    case kErrServiceDisabled: return "the service cannot be started because it is disabled";
    case kErrServiceDoesNotExist: return "the specified service does not exist as an installed service";
    case kErrServiceCannotAcceptCtrl: return "the service cannot accept control messages at this time";
    case kErrServiceNotActive: return "the service has not been started";
    case kErrFailedServiceControllerConnect: return "the service process could not connect to the service controller";
    case kErrProcessAborted: return "the process terminated unexpectedly";
    case kErrServiceMarkedForDelete: return "the specified service has been marked for deletion";
    case kErrServiceExists: return "the specified service already exists";
    case kErrCancelled: return "the operation was canceled by the user";
    case kErrObjectNotFound: return "the object was not found";
    case kErrManagerNotRunning: return "the service manager is not running";
    default: return "the service manager failed";
  }
}

}  // namespace

uint32_t ServiceErrorCode(const Error& e) {
  const ServiceError* s = e.As<ServiceError>();
  return s ? s->code : 0;
}

Error ServiceFailure(uint32_t code) {
  if (code == kErrAccessDenied) {
    return Error::WithValue(ServiceError{code}, codeText(code), Error::WithValue(Errno{EACCES}, "permission denied"));
  }
  return Error::WithValue(ServiceError{code}, codeText(code));
}

std::vector<AccessRule> DefaultServiceAccess() {
  const uint32_t read = kServiceQueryConfig | kServiceQueryStatus | kServiceEnumerateDependents | kServiceInterrogate |
                        kServiceUserDefinedControl | kReadControl;
  return {{Trustee::System, kServiceAllAccess},
          {Trustee::Administrators, kServiceAllAccess},
          {Trustee::InteractiveUsers, read},
          {Trustee::AuthenticatedUsers, read}};
}

std::string QuoteArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\\") == std::string::npos) return arg;
  const bool enclose = arg.find_first_of(" \t") != std::string::npos;
  std::string out = enclose ? "\"" : "";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  if (enclose) {
    out.append(slashes * 2, '\\');  // before the closing quote
    out += '"';
  } else {
    out.append(slashes, '\\');
  }
  return out;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false, quoted = false;
  size_t slashes = 0;
  for (char c : line) {
    if (c == '\\') {
      ++slashes;
      inArg = true;
      continue;
    }
    if (c == '"') {
      cur.append(slashes / 2, '\\');
      if (slashes % 2 == 1) {
        cur += '"';
      } else {
        quoted = !quoted;
      }
      slashes = 0;
      inArg = true;
      continue;
    }
    cur.append(slashes, '\\');
    slashes = 0;
    if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) out.push_back(cur);
      cur.clear();
      inArg = false;
      continue;
    }
    cur += c;
    inArg = true;
  }
  cur.append(slashes, '\\');
  if (inArg) out.push_back(cur);
  return out;
}

namespace {
// Made on first use: a program may name its command while static objects are still being made.
struct NamedCommand {
  std::mutex mu;
  ManagerCommand command;
};
NamedCommand& named() {
  static NamedCommand n;
  return n;
}
}  // namespace

void SetServiceManagerCommand(ManagerCommand command) {
  std::lock_guard<std::mutex> lk(named().mu);
  named().command = std::move(command);
}

std::vector<std::string> ServiceManagerCommand() {
  ManagerCommand command;
  {
    std::lock_guard<std::mutex> lk(named().mu);
    command = named().command;
  }
  return command ? command() : std::vector<std::string>{};
}

std::optional<pid_t> ServiceManagerPid() {
  int fd = wire::Dial();
  if (fd < 0) return std::nullopt;
  // The peer of a connection is the process that listens: the manager itself.
  ucred peer{};
  socklen_t len = sizeof peer;
  const bool known = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
  close(fd);
  if (!known) return std::nullopt;
  return peer.pid;
}

std::optional<bool> ServiceManagerRuns(const std::string& program) {
  auto pid = ServiceManagerPid();
  if (!pid) return std::nullopt;
  struct stat running{}, file{};
  // The link names the file the process runs, also once it was renamed or deleted.
  if (::stat(("/proc/" + std::to_string(*pid) + "/exe").c_str(), &running) != 0) return std::nullopt;
  if (::stat(program.c_str(), &file) != 0) return false;
  return running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

namespace wire {

const RequestKind* FindRequest(std::string_view name) {
  for (const RequestKind& k : kRequests) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

Json Message(Request r, Json fields) {
  if (fields.is_null()) fields = Json::object();
  fields["op"] = KindOf(r).name;
  return fields;
}

std::optional<HandleNeed> ControlNeed(uint32_t control) {
  if (control == kControlStop) return HandleNeed{kServiceStop, true};
  if (control == kControlInterrogate) return HandleNeed{kServiceInterrogate, false};
  if (control >= 128 && control <= 255) return HandleNeed{kServiceUserDefinedControl, false};
  return std::nullopt;
}

std::string SocketPath() { return Root() + "/run/service-manager.sock"; }
std::string LockPath() { return Root() + "/run/service-manager.lock"; }
std::string DatabaseDir() { return Root() + "/var/lib/service-manager"; }
std::string LogPath() { return Root() + "/var/log/service-manager.log"; }
std::string ElevationPolicyPath() { return Root() + "/etc/service-manager/elevation"; }

int Dial() {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = SocketPath();
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int code = errno;
    close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

bool Send(int fd, const Json& msg, bool wait, int passFd) {
  std::string s = DumpJSON(msg);
  if (s.size() > kMaxMessage) return false;
  iovec iov{s.data(), s.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(fd, &h, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(s.size());
}

std::optional<Json> Receive(int fd, int timeoutMs, bool* timedOut, int* passed) {
  if (timedOut) *timedOut = false;
  if (passed) *passed = -1;
  if (timeoutMs >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      if (timedOut) *timedOut = true;
      return std::nullopt;
    }
  }
  std::vector<char> buf(kMaxMessage);
  iovec iov{buf.data(), buf.size()};
  msghdr h{};
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &h, MSG_TRUNC | MSG_CMSG_CLOEXEC | (timeoutMs >= 0 ? MSG_DONTWAIT : 0));
  } while (n < 0 && errno == EINTR);
  // Every descriptor that came along is kept or closed, whatever the message turns out to be.
  int got = -1;
  if (n >= 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int d;
        std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
        if (got < 0 && passed) {
          got = d;
        } else {
          close(d);
        }
      }
    }
  }
  auto drop = [&]() -> std::optional<Json> {
    if (got >= 0) close(got);
    return std::nullopt;
  };
  if (n <= 0 || static_cast<size_t>(n) > buf.size() || (h.msg_flags & MSG_CTRUNC)) return drop();
  auto j = ParseJSON(std::string_view(buf.data(), static_cast<size_t>(n)));
  if (!j.ok() || !j->is_object()) return drop();
  if (passed) *passed = got;
  return std::move(*j);
}

Error SendFailure(int fd) {
  if (auto why = Receive(fd, 0); why && why->contains("error")) return ReplyError(*why);
  return ServiceFailure(kErrManagerNotRunning);
}

Json ErrorReply(uint32_t code, const std::string& message) {
  return Json{{"error", code}, {"message", message.empty() ? std::string(codeText(code)) : message}};
}

Error ReplyError(const Json& reply) {
  if (!reply.contains("error")) return {};
  uint32_t code = U32(reply, "error", kErrInvalidParameter);
  std::string message;
  (void)ReadString(reply, "message", &message);
  if (message.empty() || message == codeText(code)) return ServiceFailure(code);
  return Error::WithValue(ServiceError{code}, message);
}

uint32_t U32(const Json& j, const char* key, uint32_t fallback) {
  if (!j.is_object()) return fallback;
  uint64_t v = fallback;
  bool present = false;
  if (ReadUint(j, key, &v, &present) || !present || v > 0xFFFFFFFFu) return fallback;
  return static_cast<uint32_t>(v);
}

uint64_t U64(const Json& j, const char* key) {
  uint64_t v = 0;
  if (!j.is_object() || ReadUint(j, key, &v)) return 0;
  return v;
}

Json ToJson(const ServiceStatus& s) {
  return Json{{"state", s.State},          {"accepts", s.ControlsAccepted}, {"exit_code", s.ExitCode},
              {"specific_exit_code", s.SpecificExitCode}, {"checkpoint", s.CheckPoint}, {"wait_hint", s.WaitHint},
              {"pid", s.ProcessID}};
}

ServiceStatus StatusFrom(const Json& j) {
  ServiceStatus s;
  s.State = U32(j, "state");
  s.ControlsAccepted = U32(j, "accepts");
  s.ExitCode = U32(j, "exit_code");
  s.SpecificExitCode = U32(j, "specific_exit_code");
  s.CheckPoint = U32(j, "checkpoint");
  s.WaitHint = U32(j, "wait_hint");
  s.ProcessID = U32(j, "pid");
  return s;
}

Json ToJson(const ServiceConfig& c) {
  return Json{{"type", c.Type},
              {"start_type", c.StartType},
              {"error_control", c.ErrorControl},
              {"binary_path", c.BinaryPath},
              {"display_name", c.DisplayName},
              {"account", c.Account},
              {"description", c.Description}};
}

ServiceConfig ConfigFrom(const Json& j) {
  ServiceConfig c;
  c.Type = U32(j, "type", c.Type);
  c.StartType = U32(j, "start_type", c.StartType);
  c.ErrorControl = U32(j, "error_control", c.ErrorControl);
  (void)ReadString(j, "binary_path", &c.BinaryPath);
  (void)ReadString(j, "display_name", &c.DisplayName);
  (void)ReadString(j, "account", &c.Account);
  (void)ReadString(j, "description", &c.Description);
  return c;
}

Json ToJson(const FailureActions& f) {
  Json actions = Json::array();
  for (const auto& a : f.Actions) actions.push_back(Json{{"type", a.Type}, {"delay_ms", a.DelayMs}});
  return Json{{"reset_period", f.ResetPeriodSec}, {"actions", actions}};
}

FailureActions FailureActionsFrom(const Json& j) {
  FailureActions f;
  f.ResetPeriodSec = U32(j, "reset_period");
  if (j.contains("actions") && j["actions"].is_array()) {
    for (const auto& a : j["actions"]) {
      if (a.is_object()) f.Actions.push_back({U32(a, "type"), U32(a, "delay_ms")});
    }
  }
  return f;
}

Json ToJson(const std::vector<AccessRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules) out.push_back(Json{{"who", TrusteeName(r.Who)}, {"rights", r.Rights}});
  return out;
}

std::vector<AccessRule> RulesFrom(const Json& j) {
  std::vector<AccessRule> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    std::string who;
    (void)ReadString(e, "who", &who);
    if (auto t = TrusteeFromName(who)) out.push_back({*t, U32(e, "rights")});
  }
  return out;
}

uint32_t Granted(const std::vector<AccessRule>& rules, uid_t uid) {
  std::optional<uid_t> console;
  if (auto s = LookupSession(ActiveConsoleSession()); s.ok()) console = s->user;
  return GrantedRights(rules, uid, console);
}

uint32_t ManagerRights(uid_t uid) {
  return uid == 0 ? kManagerAllAccess : kManagerConnect | kManagerEnumerateService | kReadControl;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name[0] == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') return false;
  }
  return true;
}

std::string Key(const std::string& name) {
  std::string k = name;
  for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace wire
}  // namespace qm::platform
