#include "platform/services/manager/supervisor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/services/service_wire.h"
#include "platform/time_scale.h"

namespace qm::platform::manager {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long a started service has to reach the manager, and how long a shutdown waits.
constexpr auto kStartWait = seconds(30);
constexpr auto kShutdownWait = seconds(20);

}  // namespace

void Supervisor::WatchSessions() {
  auto w = SessionWatch::New();
  if (w.ok()) watch_ = std::move(*w);
  else log_("cannot watch for session changes: %v", w.error());
  lastSession_ = ActiveConsoleSession();
  if (auto s = LookupSession(lastSession_); s.ok()) lastUser_ = s->user;
}

int Supervisor::WatchFd() const { return watch_ ? watch_->Fd() : -1; }

void Supervisor::OnWatch() {
  if (watch_->Drain()) sessionChanged();
}

void Supervisor::StartAutomatic() {
  for (auto& [key, s] : table_.Services()) {
    if (s.config.StartType == kStartAuto) (void)startService(key, {});
  }
}

std::vector<std::string> Supervisor::RunningServices() const {
  std::vector<std::string> out;
  for (const auto& [key, s] : table_.Services()) {
    if (s.status.State == kServiceRunning || s.status.State == kServiceStartPending) out.push_back(key);
  }
  return out;
}

void Supervisor::StartAgain(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    auto s = table_.Services().find(key);
    if (s != table_.Services().end() && !s->second.deleted && s->second.config.StartType != kStartDisabled) {
      (void)startService(key, {});
    }
  }
}

Json Supervisor::Start(int fd, Client& c, const Json& req, bool* deferred) {
  Json err;
  Service* s = table_.Of(c, req, kServiceStart, &err);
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
      log_("%s: to start once its stopped process has ended", s->name);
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

Json Supervisor::Control(Client& c, const Json& req) {
  Json err;
  uint32_t ctl = wire::U32(req, "control");
  uint32_t need = ctl == kControlStop                ? kServiceStop
                  : ctl == kControlInterrogate       ? kServiceInterrogate
                  : (ctl >= 128 && ctl <= 255)       ? kServiceUserDefinedControl
                                                     : 0;
  if (need == 0) return wire::ErrorReply(kErrInvalidServiceControl);
  Service* s = table_.Of(c, req, need, &err);
  if (!s) return err;
  return control(*s, ctl);
}

Error Supervisor::startService(const std::string& key, const std::vector<std::string>& args) {
  Service& s = table_.Services().at(key);
  std::vector<std::string> argv = SplitCommandLine(s.config.BinaryPath);
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0) return SysError("socketpair", "", errno);
  SpawnOptions o;
  o.argv = argv;
  o.env = std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   std::string(wire::kChannelVariable) + "=3"};
  o.pass = {sp[1]};
  o.newSession = true;
  o.dir.assign(1, '/');  // (assigning the literal trips a false -Wrestrict of GCC 12)
  auto p = Process::Spawn(o);
  close(sp[1]);
  if (!p.ok()) {
    close(sp[0]);
    log_("%s: cannot start: %v", s.name, p.error());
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
  log_("%s: started (pid %d)", s.name, s.proc->Pid());
  return {};
}

Json Supervisor::control(Service& s, uint32_t ctl) {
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

void Supervisor::OnChannel(const std::string& key) {
  auto svc = table_.Services().find(key);
  if (svc == table_.Services().end() || svc->second.channel < 0) return;
  try {
    readChannel(key);
  } catch (const std::exception&) {
    closeChannel(svc->second);
  }
}

void Supervisor::readChannel(const std::string& key) {
  Service& s = table_.Services().at(key);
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
        log_("%s: its process says it is %q", s.name, name);
        closeChannel(s);
        return;
      }
      s.hello = true;
      wire::Send(s.channel, Json{{"op", "start"}, {"args", s.args}}, false);
      conns_.Reply(s.startWaiters, OkReply());
    } else if (op == "status" && s.hello) {
      ServiceStatus st = wire::StatusFrom(m->value("status", Json::object()));
      st.ProcessID = s.status.ProcessID;
      if (st.State < kServiceStopped || st.State > kServiceRunning) continue;
      if (st.State != s.status.State) log_("%s: state %d", s.name, st.State);
      s.status = st;
      if (st.State == kServiceStopped) s.reportedStopped = true;
    }
  }
}

void Supervisor::closeChannel(Service& s) {
  if (s.channel >= 0) close(s.channel);
  s.channel = -1;
}

void Supervisor::OnExit(const std::string& key) {
  auto svc = table_.Services().find(key);
  if (svc != table_.Services().end() && svc->second.proc && !svc->second.proc->Alive()) exited(key);
}

bool Supervisor::Ended(pid_t pid) {
  for (auto& [key, s] : table_.Services()) {
    if (s.proc && s.proc->Pid() == pid) {
      exited(key);
      return true;
    }
  }
  return false;
}

void Supervisor::exited(const std::string& key) {
  Service& s = table_.Services().at(key);
  int status = s.proc->Wait().value_or(-1);
  // What it said before it ended is still in the channel (its stopped state, for one).
  if (s.channel >= 0) {
    try {
      readChannel(key);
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
    log_("%s: stopped", s.name);
    // Its waiters are answered when the new process reaches the manager.
    if (Error e = startService(key, *again)) conns_.Reply(s.startWaiters, wire::ErrorReply(2, e.Message()));
    return;
  }
  conns_.Reply(s.startWaiters, wire::ErrorReply(again && s.deleted ? kErrServiceMarkedForDelete : kErrProcessAborted));
  if (crashed) {
    log_("%s: the process ended unexpectedly (%s)", s.name, ExitText(status));
    failed(key, s);
  } else {
    log_("%s: stopped", s.name);
  }
  if (s.deleted) table_.Services().erase(key);
}

void Supervisor::failed(const std::string& key, Service& s) {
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
  log_("%s: failure %d; restarting in %s", s.name, s.failures, FormatDuration(delay));
}

void Supervisor::sessionChanged() {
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
  for (auto& [key, s] : table_.Services()) {
    if (!s.hello || s.channel < 0 || !(s.status.ControlsAccepted & kAcceptSessionChange)) continue;
    // A service whose queue is full has a notice pending already.
    wire::Send(s.channel, Json{{"op", "control"}, {"control", kControlSessionChange}, {"event", event}, {"session", id}},
               false);
  }
}

void Supervisor::BeginShutdown(const std::string& why) {
  if (!shuttingDown_) {
    log_("shutting down: %s", why);
    shuttingDown_ = true;
    shutdownDeadline_ = SteadyClock::now() + kShutdownWait;
  }
  for (auto& [key, s] : table_.Services()) {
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

bool Supervisor::Tick(TimePoint now, TimePoint* next) {
  for (auto& [key, s] : table_.Services()) {
    if (s.restartAt && *s.restartAt <= now && !s.proc) {
      s.restartAt.reset();
      log_("%s: restarting after a failure", s.name);
      if (startService(key, {})) failed(key, s);
    }
    if (s.restartAt) *next = std::min(*next, *s.restartAt);
    if (s.startAgain) {
      if (s.startDeadline <= now) {
        log_("%s: its stopped process did not end in time to start it again", s.name);
        s.startAgain.reset();
        conns_.Reply(s.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
      } else {
        *next = std::min(*next, s.startDeadline);
      }
    }
    if (s.proc && !s.hello) {
      if (s.startDeadline <= now) {
        log_("%s: did not reach the manager in time", s.name);
        conns_.Reply(s.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
        s.proc->Kill();
      } else {
        *next = std::min(*next, s.startDeadline);
      }
    }
  }
  if (shuttingDown_) {
    bool running = std::any_of(table_.Services().begin(), table_.Services().end(),
                               [](auto& kv) { return kv.second.proc != nullptr; });
    if (!running) return false;
    if (now >= shutdownDeadline_) {
      for (auto& [key, s] : table_.Services()) {
        if (s.proc) s.proc->Kill();
      }
    }
    *next = std::min(*next, shutdownDeadline_);
  }
  return true;
}

}  // namespace qm::platform::manager
