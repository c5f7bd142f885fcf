// The supervisor and the service handler with real worker processes (a small script that
// records who it runs as and where), a console session below the test's own root, and the
// system's steps made to fail through the seams.
#include "service/supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/sessions.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/testuser.h"

namespace qm::service {
namespace {

using namespace std::chrono_literals;
using platform::SessionRecord;

struct Start {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string session, display, mark;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as the system (root)";
    std::string why;
    auto u = test::EnsureTestUser(&why);
    if (!u) GTEST_SKIP() << why;
    user_ = *u;
    root_ = dir_.path();
    chmod(root_.c_str(), 0755);
    setenv(platform::kRootVariable, root_.c_str(), 1);
    starts_ = dir_ / "starts";
    test::WriteFile(starts_, "");
    chmod(starts_.c_str(), 0666);
    // The worker: records itself, then waits to be killed.
    worker_ = dir_ / "worker";
    test::WriteFile(worker_, "#!/bin/sh\necho \"$$ $(id -u) ${XDG_SESSION_ID:-none} ${DISPLAY:-none} ${QM_MARK:-none}\" >> " +
                                 starts_ + "\nexec sleep 1000\n");
    chmod(worker_.c_str(), 0755);
    seams_ = DefaultSeams();
    seams_.Tick = 10s;  // checks come from notices unless a test says otherwise
    setSession(3);
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  void setSession(std::optional<uint32_t> n, bool signedIn = true) {
    if (!n) {
      ASSERT_FALSE(platform::SetConsoleSession(std::nullopt));
      return;
    }
    SessionRecord r{*n, ":" + std::to_string(*n + 10), std::nullopt, getpid()};
    if (signedIn) r.user = user_.uid;
    ASSERT_FALSE(platform::SetConsoleSession(r));
  }

  std::vector<Start> starts() {
    std::vector<Start> out;
    std::istringstream in(test::ReadFile(starts_));
    Start s;
    while (in >> s.pid >> s.uid >> s.session >> s.display >> s.mark) out.push_back(s);
    return out;
  }

  // Runs the supervisor on a thread of its own until stop().
  void run() {
    thread_ = std::thread([this] { supervise(worker_, log_.logf(), stop_, notices_, seams_); });
  }
  void notify() { notices_.TryPut(1); }
  void stop() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }

  test::TempDir dir_;
  test::TestUser user_;
  std::string root_, starts_, worker_;
  Seams seams_;
  test::LogLines log_;
  Signal stop_;
  Queue<int> notices_{1};
  std::thread thread_;
};

using test::ProcessEnded;

TEST_F(SupervisorTest, KeepsOneWorkerInTheConsoleSessionAndFollowsIt) {
  run();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
  Start first = starts()[0];
  EXPECT_EQ(first.uid, 0u);
  EXPECT_EQ(first.session, "3");
  EXPECT_EQ(first.display, ":13");
  // The worker can record its start before the supervisor, back from starting it, logs it.
  EXPECT_TRUE(test::Eventually(
      [&] { return log_.Has("service: worker running in session 3 (pid " + std::to_string(first.pid) + ") as the system"); }))
      << log_.Text();

  // A session change restarts it in the new session at once, not at the (10 s) tick.
  setSession(4);
  notify();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 2; }, 5s));
  EXPECT_EQ(starts()[1].session, "4");
  EXPECT_EQ(starts()[1].display, ":14");
  EXPECT_TRUE(ProcessEnded(first.pid));

  // A notice without a change starts nothing; no console session ends the worker.
  notify();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(starts().size(), 2u);
  setSession(std::nullopt);
  notify();
  ASSERT_TRUE(test::Eventually([&] { return ProcessEnded(starts()[1].pid); }));
  setSession(4);
  notify();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 3; }));

  pid_t last = starts()[2].pid;
  stop();
  EXPECT_TRUE(ProcessEnded(last));  // gone by the time the supervisor has finished
  EXPECT_EQ(log_.CountPrefix("service: worker running in session "), 3);
}

TEST_F(SupervisorTest, AWorkerThatEndsIsStartedAgainAtTheNextTick) {
  seams_.Tick = 100ms;
  run();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
  ::kill(starts()[0].pid, SIGKILL);
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 2u);  // a live worker in the right session is left alone
  stop();
}

TEST_F(SupervisorTest, TokenFallbacksInOrder) {
  const Error refused = Error::New("refused");
  auto fail = [refused](uint32_t) -> Result<platform::Token> { return refused; };
  struct Case {
    const char* name;
    bool own, leader;  // which sources fail
    std::string how;
    bool asUser;
  } cases[] = {
      {"own token", false, false, "the system", false},
      {"logon process", true, false, "the system (from winlogon)", false},
      {"signed-in user", true, true, "the signed-in user; administrator prompts will not be visible", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(starts_, "");
    Seams s = seams_;
    if (c.own) s.OwnTokenIn = fail;
    if (c.leader) s.LeaderToken = fail;
    test::LogLines log;
    Signal stop;
    Queue<int> notices(1);
    std::thread t([&] { supervise(worker_, log.logf(), stop, notices, s); });
    ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
    stop.Close();
    t.join();
    Start w = starts()[0];
    EXPECT_EQ(w.uid, c.asUser ? user_.uid : 0u);
    EXPECT_EQ(w.session, "3");
    EXPECT_EQ(w.display, ":13");
    EXPECT_EQ(log.All(), std::vector<std::string>{"service: worker running in session 3 (pid " + std::to_string(w.pid) +
                                                  ") as " + c.how});
  }
  // The logon process fails on its own when there is none; then nobody signed in leaves no token.
  Seams s = DefaultSeams();
  s.OwnTokenIn = fail;
  ASSERT_FALSE(platform::SetConsoleSession(SessionRecord{3, ":13", std::nullopt, 0}));
  auto none = sessionToken(3, s);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no token for session 3: platform: nobody is signed in to session 3");
  EXPECT_EQ(winlogonToken(3, s).error().Message(), "winlogon.exe not found in session");
}

TEST_F(SupervisorTest, FailuresToStartAreLoggedAndRetriedAtEveryTick) {
  const Error refused = Error::New("refused");
  struct Case {
    const char* name;
    std::function<void(Seams&)> breakIt;
    std::string logged;
  } cases[] = {
      {"no token",
       [&](Seams& s) {
         s.OwnTokenIn = s.LeaderToken = s.UserToken = [&](uint32_t) -> Result<platform::Token> { return refused; };
       },
       "service: cannot start the worker in session 3: no token for session 3: refused"},
      {"no job", [&](Seams& s) { s.NewJob = [&]() -> Result<std::unique_ptr<platform::Job>> { return refused; }; },
       "service: cannot start the worker in session 3: refused"},
      {"job refuses the worker", [&](Seams& s) { s.Assign = [&](platform::Job&, platform::Process&) { return refused; }; },
       "service: cannot start the worker in session 3: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogLines log;
    Seams s = DefaultSeams();
    s.Tick = 50ms;
    c.breakIt(s);
    Signal stop;
    Queue<int> notices(1);
    std::thread t([&] { supervise(worker_, log.logf(), stop, notices, s); });
    EXPECT_TRUE(test::Eventually([&] { return log.Count(c.logged) >= 3; })) << log.Text();
    stop.Close();
    t.join();
    // Nothing ever ran, in the job or outside it.
    EXPECT_TRUE(starts().empty());
  }
}

TEST_F(SupervisorTest, WithoutTheUsersEnvironmentTheWorkerInheritsTheServicesOwn) {
  seams_.Environment = [](const platform::Token&) -> Result<std::vector<std::string>> { return Error::New("no"); };
  setenv("QM_MARK", "inherited", 1);
  run();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
  stop();
  unsetenv("QM_MARK");
  EXPECT_EQ(starts()[0].mark, "inherited");
  EXPECT_EQ(starts()[0].display, ":13");  // the session comes with the token, not the environment
}

TEST_F(SupervisorTest, AKilledWorkerIsGoneBeforeItsReplacementStarts) {
  // Ending a process takes effect some time after it is asked for; here a long time.
  std::vector<std::thread> late;
  std::mutex mu;
  seams_.CloseJob = [&](std::unique_ptr<platform::Job> j) {
    std::lock_guard<std::mutex> lk(mu);
    late.emplace_back([j = std::move(j)]() mutable {
      std::this_thread::sleep_for(300ms);
      j->Close();
    });
  };
  seams_.Terminate = [&](platform::Process& p) {
    std::lock_guard<std::mutex> lk(mu);
    int fd = static_cast<int>(syscall(SYS_pidfd_open, p.Pid(), 0));
    late.emplace_back([fd] {
      std::this_thread::sleep_for(300ms);
      syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      close(fd);
    });
  };
  std::vector<bool> previousEndedAtStart;
  seams_.NewJob = [&]() -> Result<std::unique_ptr<platform::Job>> {
    auto s = starts();
    if (!s.empty()) previousEndedAtStart.push_back(ProcessEnded(s.back().pid));
    return newKillOnCloseJob();
  };
  run();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
  setSession(4);
  notify();
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 2; }));
  stop();
  for (auto& t : late) t.join();
  ASSERT_EQ(previousEndedAtStart.size(), 1u);
  EXPECT_TRUE(previousEndedAtStart[0]);
}

TEST_F(SupervisorTest, TheHandlerReportsItsStatesAndABurstOfNoticesGivesOneExtraCheck) {
  // The second check waits inside the session lookup until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool release = false;
  seams_.ConsoleSession = [&] {
    std::unique_lock<std::mutex> lk(mu);
    ++checks;
    cv.notify_all();
    if (checks == 2) cv.wait(lk, [&] { return release; });
    return platform::kNoSession;
  };
  handler h(worker_, log_.logf(), seams_);
  Queue<platform::ChangeRequest> requests(32);
  Queue<platform::ServiceStatus> status(32);
  std::pair<bool, uint32_t> result{true, 99};
  std::thread t([&] { result = h.Execute({kServiceName}, requests, status); });

  auto next = [&] { return status.GetUntil(After(5s)).value_or(platform::ServiceStatus{}); };
  EXPECT_EQ(next().State, platform::kServiceStartPending);
  platform::ServiceStatus running = next();
  EXPECT_EQ(running.State, platform::kServiceRunning);
  EXPECT_EQ(running.ControlsAccepted, 0x85u);

  platform::ChangeRequest change;
  change.Cmd = platform::kControlSessionChange;
  requests.TryPut(change);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return checks == 2; }));
  }
  for (int i = 0; i < 20; ++i) requests.TryPut(change);
  ASSERT_TRUE(test::Eventually([&] { return requests.Size() == 0; }));
  {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return checks == 3;
  }));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(checks, 3);
  }

  // Interrogate gives the current status back unchanged; other commands are ignored.
  platform::ChangeRequest interrogate;
  interrogate.Cmd = platform::kControlInterrogate;
  interrogate.CurrentStatus = running;
  interrogate.CurrentStatus.CheckPoint = 42;
  requests.TryPut(platform::ChangeRequest{200, 0, 0, {}});
  requests.TryPut(interrogate);
  EXPECT_EQ(next().CheckPoint, 42u);

  requests.TryPut(platform::ChangeRequest{platform::kControlStop, 0, 0, {}});
  EXPECT_EQ(next().State, platform::kServiceStopPending);
  t.join();
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
}

TEST_F(SupervisorTest, StoppingTheServiceEndsTheWorkerBeforeExecuteReturns) {
  handler h(worker_, log_.logf(), seams_);
  Queue<platform::ChangeRequest> requests(8);
  Queue<platform::ServiceStatus> status(8);
  std::thread t([&] { h.Execute({kServiceName}, requests, status); });
  ASSERT_TRUE(test::Eventually([&] { return starts().size() == 1; }));
  pid_t worker = starts()[0].pid;
  // The request queue closing (the manager gone) ends it as a stop does.
  requests.Close();
  t.join();
  EXPECT_TRUE(ProcessEnded(worker));
}

// The real worker ends when its job's keeper is killed: a killed keeper ends nobody, and a worker
// left running would host this computer beside the one the service starts next.
TEST_F(SupervisorTest, TheRealWorkerEndsWhenItsKeeperIsKilled) {
  auto machine = config::MachinePath();
  ASSERT_TRUE(machine.ok());
  ASSERT_EQ(test::WriteLocalSettings(*machine, "tcp://127.0.0.1:" + std::to_string(test::FreePort()), true), "");
  const std::string log = std::filesystem::path(*machine).parent_path() / "worker.log";
  workerProc w;
  ASSERT_FALSE(start(w, test::BuiltProgram("quillomar"), 3, seams_));
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(log).find("worker: serving as") != std::string::npos; }, 20s))
      << test::ReadFile(log);
  const pid_t worker = static_cast<pid_t>(w.pid);
  ASSERT_EQ(::kill(w.job->Group(), SIGKILL), 0);  // the keeper leads the job's group
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(worker); }, 20s));
  EXPECT_NE(test::ReadFile(log).find("worker: the service's job has ended; ending"), std::string::npos)
      << test::ReadFile(log);
  kill(w, seams_);
}

}  // namespace
}  // namespace qm::service
