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
  table_.ForEach([&](const std::string& key, Service& s) {
    if (s.record.config.StartType == kStartAuto) (void)startService(key, {});
  });
}

std::vector<std::string> Supervisor::RunningServices() const {
  std::vector<std::string> out;
  table_.ForEach([&](const std::string& key, const Service& s) {
    if (s.run.status.State == kServiceRunning || s.run.status.State == kServiceStartPending) out.push_back(key);
  });
  return out;
}

void Supervisor::StartAgain(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const Service* s = table_.Find(key);
    if (s && !s->deleted && s->record.config.StartType != kStartDisabled) {
      (void)startService(key, {});
    }
  }
}

Json Supervisor::Start(int fd, Service& s, const Json& req, bool* deferred) {
  if (s.record.config.StartType == kStartDisabled) return wire::ErrorReply(kErrServiceDisabled);
  if (s.run.status.State != kServiceStopped) return wire::ErrorReply(kErrServiceAlreadyRunning);
  std::vector<std::string> args;
  if (req.contains("args") && req["args"].is_array()) {
    for (const auto& a : req["args"]) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  std::string key = wire::Key(s.record.name);
  ServiceProcess& run = s.run;
  if (run.proc) {
    // Stopped, and its process is still ending: the start waits for that, as one process
    // of a service at a time is what the service may count on.
    if (!run.startAgain) {
      run.startAgain = std::move(args);
      run.startDeadline = SteadyClock::now() + kStartWait;  // ending is not a thing to hurry
      log_("%s: to start once its stopped process has ended", s.record.name);
    }
    run.startWaiters.push_back(fd);
    *deferred = true;
    return {};
  }
  if (Error e = startService(key, args)) return wire::ErrorReply(2, e.Message());
  run.startWaiters.push_back(fd);
  *deferred = true;
  return {};
}

Json Supervisor::Control(Service& s, const Json& req) { return control(s, wire::U32(req, "control")); }

Error Supervisor::startService(const std::string& key, const std::vector<std::string>& args) {
  Service& s = *table_.Find(key);
  std::vector<std::string> argv = SplitCommandLine(s.record.config.BinaryPath);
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
    log_("%s: cannot start: %v", s.record.name, p.error());
    return p.error();
  }
  fcntl(sp[0], F_SETFL, O_NONBLOCK);
  s.run.proc = std::move(*p);
  s.run.channel = sp[0];
  s.run.hello = false;
  s.run.reportedStopped = false;
  s.run.args = {s.record.name};
  s.run.args.insert(s.run.args.end(), args.begin(), args.end());
  s.run.restartAt.reset();
  s.run.status = ServiceStatus{};
  s.run.status.State = kServiceStartPending;
  s.run.status.ProcessID = static_cast<uint32_t>(s.run.proc->Pid());
  s.run.startDeadline = SteadyClock::now() + ScaledWait(kStartWait);
  log_("%s: started (pid %d)", s.record.name, s.run.proc->Pid());
  return {};
}

Json Supervisor::control(Service& s, uint32_t ctl) {
  if (s.run.status.State == kServiceStopped || !s.run.proc) return wire::ErrorReply(kErrServiceNotActive);
  if (!s.run.hello || s.run.status.State == kServiceStartPending || s.run.status.State == kServiceStopPending) {
    return wire::ErrorReply(kErrServiceCannotAcceptCtrl);
  }
  if (ctl == kControlStop && !(s.run.status.ControlsAccepted & kAcceptStop)) {
    return wire::ErrorReply(kErrInvalidServiceControl);
  }
  if (!wire::Send(s.run.channel, Json{{"op", wire::kChannelControl}, {"control", ctl}}, false)) {
    return wire::ErrorReply(kErrServiceCannotAcceptCtrl);
  }
  return Json{{"status", wire::ToJson(s.run.status)}};
}

void Supervisor::OnChannel(const std::string& key) {
  Service* s = table_.Find(key);
  if (!s || s->run.channel < 0) return;
  try {
    readChannel(key);
  } catch (const std::exception&) {
    closeChannel(*s);
  }
}

void Supervisor::readChannel(const std::string& key) {
  Service& s = *table_.Find(key);
  for (;;) {
    bool timedOut = false;
    auto m = wire::Receive(s.run.channel, 0, &timedOut);
    if (!m) {
      if (!timedOut) closeChannel(s);
      return;
    }
    std::string op;
    (void)ReadString(*m, "op", &op);
    if (op == wire::kChannelHello && !s.run.hello) {
      std::string name;
      (void)ReadString(*m, "name", &name);
      if (wire::Key(name) != key) {
        log_("%s: its process says it is %q", s.record.name, name);
        closeChannel(s);
        return;
      }
      s.run.hello = true;
      wire::Send(s.run.channel, Json{{"op", wire::kChannelStart}, {"args", s.run.args}}, false);
      conns_.Reply(s.run.startWaiters, OkReply());
    } else if (op == wire::kChannelStatus && s.run.hello) {
      ServiceStatus st = wire::StatusFrom(m->value("status", Json::object()));
      st.ProcessID = s.run.status.ProcessID;
      if (st.State < kServiceStopped || st.State > kServiceRunning) continue;
      if (st.State != s.run.status.State) log_("%s: state %d", s.record.name, st.State);
      s.run.status = st;
      if (st.State == kServiceStopped) s.run.reportedStopped = true;
    }
  }
}

void Supervisor::closeChannel(Service& s) {
  if (s.run.channel >= 0) close(s.run.channel);
  s.run.channel = -1;
}

void Supervisor::OnExit(const std::string& key) {
  const Service* s = table_.Find(key);
  if (s && s->run.proc && !s->run.proc->Alive()) exited(key);
}

bool Supervisor::Ended(pid_t pid) {
  std::string key;
  table_.ForEach([&](const std::string& k, const Service& s) {
    if (s.run.proc && s.run.proc->Pid() == pid) key = k;
  });
  if (key.empty()) return false;
  exited(key);
  return true;
}

void Supervisor::exited(const std::string& key) {
  Service& s = *table_.Find(key);
  int status = s.run.proc->Wait().value_or(-1);
  // What it said before it ended is still in the channel (its stopped state, for one).
  if (s.run.channel >= 0) {
    try {
      readChannel(key);
    } catch (const std::exception&) {
    }
  }
  closeChannel(s);
  s.run.proc.reset();
  bool crashed = !s.run.reportedStopped;
  ServiceStatus reported = s.run.status;
  s.run.status = ServiceStatus{};
  s.run.status.State = kServiceStopped;
  s.run.status.ExitCode = crashed ? kErrProcessAborted : reported.ExitCode;
  s.run.status.SpecificExitCode = crashed ? 0 : reported.SpecificExitCode;
  std::optional<std::vector<std::string>> again = std::move(s.run.startAgain);
  s.run.startAgain.reset();
  if (again && !s.deleted && !shuttingDown_) {
    log_("%s: stopped", s.record.name);
    // Its waiters are answered when the new process reaches the manager.
    if (Error e = startService(key, *again)) conns_.Reply(s.run.startWaiters, wire::ErrorReply(2, e.Message()));
    return;
  }
  conns_.Reply(s.run.startWaiters,
               wire::ErrorReply(again && s.deleted ? kErrServiceMarkedForDelete : kErrProcessAborted));
  if (crashed) {
    log_("%s: the process ended unexpectedly (%s)", s.record.name, ExitText(status));
    failed(key, s);
  } else {
    log_("%s: stopped", s.record.name);
  }
  if (s.deleted) table_.Drop(key);
}

void Supervisor::failed(const std::string& key, Service& s) {
  if (shuttingDown_ || s.deleted) return;
  ServiceProcess& run = s.run;
  const FailureActions& actions = s.record.failure;
  auto now = SteadyClock::now();
  if (run.failures > 0 && now - run.lastFailure > Scaled(seconds(actions.ResetPeriodSec))) run.failures = 0;
  ++run.failures;
  run.lastFailure = now;
  if (actions.Actions.empty()) return;
  const RecoveryAction& a = actions.Actions[std::min<size_t>(run.failures, actions.Actions.size()) - 1];
  if (a.Type != kActionRestart) return;
  auto delay = Scaled(milliseconds(a.DelayMs));
  run.restartAt = now + delay;
  log_("%s: failure %d; restarting in %s", s.record.name, run.failures, FormatDuration(delay));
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
  table_.ForEach([&](const std::string&, Service& s) {
    if (!s.run.hello || s.run.channel < 0 || !(s.run.status.ControlsAccepted & kAcceptSessionChange)) return;
    // A service whose queue is full has a notice pending already.
    const Json notice{
        {"op", wire::kChannelControl}, {"control", kControlSessionChange}, {"event", event}, {"session", id}};
    wire::Send(s.run.channel, notice, false);
  });
}

void Supervisor::BeginShutdown(const std::string& why) {
  if (!shuttingDown_) {
    log_("shutting down: %s", why);
    shuttingDown_ = true;
    shutdownDeadline_ = SteadyClock::now() + kShutdownWait;
  }
  table_.ForEach([&](const std::string&, Service& s) {
    s.run.restartAt.reset();
    if (!s.run.proc) return;
    uint32_t ctl = s.run.status.ControlsAccepted & kAcceptShutdown ? kControlShutdown
                   : s.run.status.ControlsAccepted & kAcceptStop   ? kControlStop
                                                               : 0;
    const Json message{{"op", wire::kChannelControl}, {"control", ctl}};
    if (!s.run.hello || ctl == 0 || !wire::Send(s.run.channel, message, false)) {
      s.run.proc->Kill();
    }
  });
}

bool Supervisor::Tick(TimePoint now, TimePoint* next) {
  table_.ForEach([&](const std::string& key, Service& s) {
    ServiceProcess& run = s.run;
    if (run.restartAt && *run.restartAt <= now && !run.proc) {
      run.restartAt.reset();
      log_("%s: restarting after a failure", s.record.name);
      if (startService(key, {})) failed(key, s);
    }
    if (run.restartAt) *next = std::min(*next, *run.restartAt);
    if (run.startAgain) {
      if (run.startDeadline <= now) {
        log_("%s: its stopped process did not end in time to start it again", s.record.name);
        run.startAgain.reset();
        conns_.Reply(run.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
      } else {
        *next = std::min(*next, run.startDeadline);
      }
    }
    if (run.proc && !run.hello) {
      if (run.startDeadline <= now) {
        log_("%s: did not reach the manager in time", s.record.name);
        conns_.Reply(run.startWaiters, wire::ErrorReply(kErrServiceRequestTimeout));
        run.proc->Kill();
      } else {
        *next = std::min(*next, run.startDeadline);
      }
    }
  });
  if (shuttingDown_) {
    bool running = false;
    table_.ForEach([&](const std::string&, const Service& s) { running = running || s.run.proc != nullptr; });
    if (!running) return false;
    if (now >= shutdownDeadline_) {
      table_.ForEach([](const std::string&, Service& s) {
        if (s.run.proc) s.run.proc->Kill();
      });
    }
    *next = std::min(*next, shutdownDeadline_);
  }
  return true;
}

}  // namespace qm::platform::manager
