#include "service/supervisor.h"

#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"

namespace qm::service {

using platform::ServiceStatus;

Seams DefaultSeams() {
  Seams s;
  s.ConsoleSession = platform::ActiveConsoleSession;
  s.OwnTokenIn = platform::OwnTokenIn;
  s.LeaderToken = platform::LeaderToken;
  s.UserToken = platform::QueryUserToken;
  s.Environment = platform::EnvironmentBlock;
  s.NewJob = newKillOnCloseJob;
  s.Assign = [](platform::Job& j, platform::Process& p) { return j.Assign(p); };
  s.CloseJob = [](std::unique_ptr<platform::Job> j) { j->Close(); };
  s.Terminate = [](platform::Process& p) { p.Kill(); };
  return s;
}

Result<platform::Token> ownTokenIn(uint32_t session, const Seams& seams) { return seams.OwnTokenIn(session); }

Result<platform::Token> winlogonToken(uint32_t session, const Seams& seams) {
  auto t = seams.LeaderToken(session);
  if (!t.ok()) return Error::New("winlogon.exe not found in session");
  return t;
}

Result<SessionToken> sessionToken(uint32_t session, const Seams& seams) {
  if (auto t = ownTokenIn(session, seams); t.ok()) return SessionToken{*t, "the system"};
  if (auto t = winlogonToken(session, seams); t.ok()) return SessionToken{*t, "the system (from winlogon)"};
  auto t = seams.UserToken(session);
  if (t.ok()) return SessionToken{*t, "the signed-in user; administrator prompts will not be visible"};
  return Errorf("no token for session %d: %w", session, t.error());
}

Result<std::unique_ptr<platform::Job>> newKillOnCloseJob() { return platform::Job::New(); }

Error start(workerProc& w, const std::string& exePath, uint32_t session, const Seams& seams) {
  QM_ASSIGN_OR_RETURN(SessionToken t, sessionToken(session, seams));
  w.how = t.how;
  QM_ASSIGN_OR_RETURN(std::unique_ptr<platform::Job> job, seams.NewJob());

  platform::SpawnOptions o;
  o.argv = {exePath, "-worker"};
  o.token = t.token;
  // Without the user's own environment the worker inherits the service's. Either way it is
  // told its job, so that it ends with the job's keeper.
  std::vector<std::string> env;
  if (auto block = seams.Environment(t.token); block.ok()) {
    env = std::move(*block);
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  const std::string name = std::string(platform::kJobVariable) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
  env.push_back(job->MemberVariable());
  o.env = std::move(env);
  o.suspended = true;
  auto p = platform::Process::Spawn(o);
  if (!p.ok()) {
    job->Close();
    return p.error();
  }
  if (Error e = seams.Assign(*job, **p)) {
    // It never ran; it must not run outside the job.
    (*p)->Kill();
    (*p)->Wait(After(kWorkerExitWait));
    job->Close();
    return e;
  }
  if (Error e = (*p)->Resume()) {
    job->Close();
    return e;
  }
  w.pid = static_cast<uint32_t>((*p)->Pid());
  w.process = std::move(*p);
  w.job = std::move(job);
  w.session = session;
  return {};
}

bool alive(workerProc& w) { return w.process && w.process->Alive(); }

void kill(workerProc& w, const Seams& seams) {
  if (w.job) seams.CloseJob(std::move(w.job));
  w.job.reset();
  if (w.process) {
    seams.Terminate(*w.process);
    // Both ways of ending it are asynchronous: until the process is gone it may still be
    // serving this computer's identity, and its replacement must not serve beside it.
    w.process->Wait(After(kWorkerExitWait));
    w.process.reset();
  }
  w.pid = 0;
  w.session = platform::kNoSession;
}

void supervise(const std::string& exePath, const Logf& logf, const Signal& stop, Queue<int>& notices,
               const Seams& seams) {
  const auto tick = seams.Tick.count() > 0 ? seams.Tick : platform::Scaled(std::chrono::seconds(2));
  workerProc w;
  TimePoint nextTick = SteadyClock::now() + tick;
  for (;;) {
    uint32_t session = seams.ConsoleSession();
    if (session == platform::kNoSession) {
      kill(w, seams);
    } else if (session != w.session || !alive(w)) {
      kill(w, seams);
      if (Error e = start(w, exePath, session, seams)) {
        logf("service: cannot start the worker in session %d: %v", session, e);
      } else {
        logf("service: worker running in session %d (pid %d) as %s", session, w.pid, w.how);
      }
    }
    int got = WaitAny({&stop, &notices}, nextTick);
    if (got == 0) break;
    if (got == 1) {
      notices.TryGet();
    } else {
      // A ticker: the next tick keeps its beat, and ticks missed while busy are dropped.
      auto now = SteadyClock::now();
      nextTick += tick;
      if (nextTick <= now) nextTick = now + tick;
    }
  }
  kill(w, seams);
}

std::pair<bool, uint32_t> handler::Execute(const std::vector<std::string>&, Queue<platform::ChangeRequest>& requests,
                                           Queue<ServiceStatus>& status) {
  const Context bg = Context::Background();
  ServiceStatus st;
  st.State = platform::kServiceStartPending;
  status.Put(st, bg);

  Queue<int> notices(1);
  Signal stop;
  std::thread supervisor([&] { supervise(exePath, logf, stop, notices, seams_); });

  st.State = platform::kServiceRunning;
  st.ControlsAccepted = platform::kAcceptStop | platform::kAcceptShutdown | platform::kAcceptSessionChange;
  status.Put(st, bg);

  while (auto req = requests.Get(bg)) {
    if (req->Cmd == platform::kControlStop || req->Cmd == platform::kControlShutdown) {
      ServiceStatus pending;
      pending.State = platform::kServiceStopPending;
      status.Put(pending, bg);
      break;
    }
    if (req->Cmd == platform::kControlInterrogate) {
      status.Put(req->CurrentStatus, bg);
    } else if (req->Cmd == platform::kControlSessionChange) {
      // A notice already pending triggers the same check.
      notices.TryPut(1);
    }
  }
  stop.Close();
  supervisor.join();
  return {false, 0};
}

}  // namespace qm::service
