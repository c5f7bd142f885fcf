// The service manager as a real root process below a test's own root, with a small test
// service (programs/test_service.cpp) that records what it is told.
#include "platform/services/services.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "platform/services/service_wire.h"
#include "platform/services/sessions.h"
#include "platform/system/restart.h"
#include "platform/time_scale.h"
#include "support/eventually.h"
#include "support/manager_flood.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The pid of whoever serves the manager's socket, from the socket's peer credentials.
pid_t managerPid(const std::string& root) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = root + "/run/service-manager.sock";
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  pid_t pid = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ucred c{};
    socklen_t len = sizeof c;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0) pid = c.pid;
  }
  close(fd);
  return pid;
}

using test::ProcessEnded;

// Every test of this binary that needs a manager (here and in the elevation's tests) starts the
// tests' own manager program.
[[maybe_unused]] const bool kManagerNamed = [] {
  SetServiceManagerCommand([] { return std::vector<std::string>{test::BuiltProgram("platform_test_manager")}; });
  return true;
}();

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service manager runs as root";
    chmod(dir_.path().c_str(), 0755);
    root_ = dir_.path();
    setenv(kRootVariable, root_.c_str(), 1);
    setenv(kTimeScaleVariable, "0.02", 1);
    events_ = dir_ / "events";
  }
  void TearDown() override {
    if (geteuid() == 0) {
      if (auto m = ServiceManager::Connect(kManagerAllAccess); m.ok()) (void)(*m)->Shutdown();
    }
    unsetenv(kTimeScaleVariable);
    unsetenv(kRootVariable);
  }

  std::unique_ptr<ServiceManager> connect() {
    auto m = ServiceManager::Connect(kManagerAllAccess);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  ServiceConfig config(const std::string& extra = "", uint32_t start = kStartDemand) {
    ServiceConfig c;
    c.StartType = start;
    c.BinaryPath = QuoteArg(test::BuiltProgram("platform_test_service")) + " " + QuoteArg(events_) + extra;
    c.DisplayName = "Test service";
    return c;
  }

  std::vector<std::string> events() { return lines(test::ReadFile(events_)); }
  bool hasEvent(const std::string& e) {
    auto v = events();
    return std::find(v.begin(), v.end(), e) != v.end();
  }
  uint32_t state(ServiceHandle& h) {
    auto s = h.QueryStatus();
    return s.ok() ? s->State : 0;
  }
  // The pid in the last "start" line.
  pid_t lastStart() {
    pid_t pid = 0;
    for (const auto& l : events()) {
      if (l.rfind("start ", 0) == 0) pid = std::stoi(l.substr(6));
    }
    return pid;
  }

  test::TempDir dir_;
  std::string root_, events_;
};

TEST_F(ServiceManagerTest, StartsOnDemandRunsAServiceAndStopsIt) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(), kServiceAllAccess);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  // The record is world-readable and names the service.
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/var/lib/service-manager/qmtest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ServiceErrorCode(m->Create("qmtest", config(), kServiceAllAccess).error()), kErrServiceExists);

  ASSERT_FALSE((*h)->Start({"one", "two words"}));
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; })) << state(**h);
  auto s = (*h)->QueryStatus();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ControlsAccepted, kAcceptStop | kAcceptShutdown | kAcceptSessionChange);
  EXPECT_EQ(static_cast<pid_t>(s->ProcessID), lastStart());
  EXPECT_TRUE(hasEvent("start " + std::to_string(s->ProcessID) + " QmTest one two words"));
  EXPECT_EQ(ServiceErrorCode((*h)->Start()), kErrServiceAlreadyRunning);

  auto i = (*h)->Control(kControlInterrogate);
  ASSERT_TRUE(i.ok()) << i.error().Message();
  EXPECT_TRUE(test::Eventually([&] { return hasEvent("control 4 0 0"); }));
  EXPECT_EQ(ServiceErrorCode((*h)->Control(77).error()), kErrInvalidServiceControl);

  ASSERT_TRUE((*h)->Control(kControlStop).ok());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceStopped; }));
  EXPECT_TRUE(hasEvent("stop"));
  s = (*h)->QueryStatus();
  EXPECT_EQ(s->ExitCode, kErrServiceSpecificError);
  EXPECT_EQ(s->SpecificExitCode, 7u);
  EXPECT_EQ(ServiceErrorCode((*h)->Control(kControlStop).error()), kErrServiceNotActive);

  // Started again, then removed while it runs: it goes once it has stopped.
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  ASSERT_FALSE((*h)->Delete());
  EXPECT_EQ(ServiceErrorCode(m->Open("QmTest", kServiceQueryStatus).error()), kErrServiceMarkedForDelete);
  ASSERT_TRUE((*h)->Control(kControlStop).ok());
  ASSERT_TRUE(test::Eventually([&] {
    return ServiceErrorCode(m->Open("QmTest", kServiceQueryStatus).error()) == kErrServiceDoesNotExist;
  }));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/var/lib/service-manager/qmtest.json"));
}

// A service that has said it stopped may take a while yet to end its process: a start asked
// for meanwhile waits for that and then runs a new process.
TEST_F(ServiceManagerTest, AStartWhileTheStoppedProcessEndsRunsAFreshOneAfterIt) {
  const std::string release = dir_ / "release";
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(" -linger=" + QuoteArg(release)), kServiceAllAccess);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  const pid_t first = lastStart();
  ASSERT_TRUE((*h)->Control(kControlStop).ok());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceStopped && hasEvent("lingering"); }));

  Error started;
  std::atomic<bool> returned = false;
  std::thread starter([&] {
    started = (*h)->Start({"again"});
    returned = true;
  });
  const std::string logPath = root_ + "/var/log/service-manager.log";
  const std::string queued = "QmTest: to start once its stopped process has ended";
  test::Eventually([&] { return returned || test::ReadFile(logPath).find(queued) != std::string::npos; });
  const bool waited = !returned;
  const pid_t meanwhile = lastStart();
  test::WriteFile(release, "");
  starter.join();
  EXPECT_TRUE(waited) << "the start did not wait for the stopped process to end";
  EXPECT_FALSE(started) << started.Message();
  EXPECT_EQ(meanwhile, first);  // no second process while the first lives
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  EXPECT_TRUE(ProcessEnded(first));
  EXPECT_NE(lastStart(), first);
  EXPECT_TRUE(hasEvent("start " + std::to_string(lastStart()) + " QmTest again"));
}

TEST_F(ServiceManagerTest, RefusesWhatTheCallerMayNotDo) {
  auto m = connect();
  ASSERT_TRUE(m);
  struct Case {
    std::string name;
    ServiceConfig cfg;
    uint32_t code;
  } bad[] = {
      {"../escape", config(), kErrInvalidName},
      {"", config(), kErrInvalidName},
      {"Relative", [] { ServiceConfig c; c.BinaryPath = "bin/x -service"; return c; }(), kErrInvalidParameter},
      {"Other", [this] { auto c = config(); c.Account = "NT AUTHORITY\\LocalService"; return c; }(), kErrInvalidServiceAccount},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(ServiceErrorCode(m->Create(c.name, c.cfg, kServiceAllAccess).error()), c.code) << c.name;
  }
  EXPECT_EQ(ServiceErrorCode(m->Open("Nothing", kServiceQueryStatus).error()), kErrServiceDoesNotExist);

  // A program that is not a service ends before it reaches the manager.
  ServiceConfig notService;
  notService.BinaryPath = "/bin/true";
  auto t = m->Create("NotAService", notService, kServiceAllAccess);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(ServiceErrorCode((*t)->Start()), kErrProcessAborted);

  auto q = m->Create("QmTest", config(), kServiceAllAccess);
  ASSERT_TRUE(q.ok());
  // A change must leave a configuration that a new service could have.
  ServiceConfigChange relative;
  relative.BinaryPath = "bin/x -service";
  EXPECT_EQ(ServiceErrorCode((*q)->ChangeConfig(relative)), kErrInvalidParameter);
  ServiceConfigChange start;
  start.StartType = 9;
  EXPECT_EQ(ServiceErrorCode((*q)->ChangeConfig(start)), kErrInvalidParameter);
  EXPECT_EQ((*q)->QueryConfig()->BinaryPath, config().BinaryPath);
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  // A standard user may look, not start, stop, change or shut down.
  int rc = test::RunAsUser(*user, [] {
    if (ServiceManager::Connect(kManagerAllAccess).ok()) return 1;
    auto m = ServiceManager::Connect(kManagerConnect);
    if (!m.ok()) return 2;
    auto h = (*m)->Open("QmTest", kServiceQueryStatus | kServiceQueryConfig | kServiceInterrogate);
    if (!h.ok() || !(*h)->QueryStatus().ok() || (*h)->QueryConfig()->DisplayName != "Test service") return 3;
    for (uint32_t want : {kServiceStart, kServiceStop, kServiceChangeConfig, kDelete, kWriteDac}) {
      auto d = (*m)->Open("QmTest", want);
      if (d.ok() || !IsPermissionError(d.error()) || ServiceErrorCode(d.error()) != kErrAccessDenied) return 4;
    }
    if (!IsPermissionError((*m)->Shutdown())) return 5;
    if (!IsPermissionError((*m)->Retire())) return 7;
    if (!IsPermissionError((*m)->Create("Mine", ServiceConfig{}, kServiceAllAccess).error())) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);

  // Without a running manager a standard user still sees what is installed, all stopped.
  ASSERT_FALSE(m->Shutdown());
  rc = test::RunAsUser(*user, [] {
    auto m = ServiceManager::Connect(kManagerConnect);
    if (!m.ok()) return 1;
    auto h = (*m)->Open("QmTest", kServiceQueryStatus);
    if (!h.ok() || (*h)->QueryStatus()->State != kServiceStopped) return 2;
    if (ServiceErrorCode((*m)->Open("Nothing", kServiceQueryStatus).error()) != kErrServiceDoesNotExist) return 3;
    if (!IsPermissionError((*m)->Open("QmTest", kServiceStart).error())) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A raw connection to the manager, which asks what the client library never would.
class RawCaller {
 public:
  RawCaller() : fd_(wire::Dial()) {}
  ~RawCaller() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The reply to the request `op` with `fields`, or null when none came.
  Json Ask(const std::string& op, Json fields = Json::object()) {
    fields["op"] = op;
    if (!wire::Send(fd_, fields)) return nullptr;
    auto r = wire::Receive(fd_, 20000);
    return r ? *r : Json();
  }

 private:
  int fd_;
};

uint32_t replyCode(const Json& reply) { return reply.is_object() ? wire::U32(reply, "error") : ~0u; }

// Each request of the table meets what the table says it needs before its handler runs: a
// handle's rights, a service that is still there (or, for those that still reach one, marked
// for deletion), a connection first, and a name the manager knows.
TEST_F(ServiceManagerTest, EachRequestMeetsItsGateBeforeItsHandler) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(), kServiceAllAccess);
  ASSERT_TRUE(h.ok()) << h.error().Message();

  RawCaller raw;
  ASSERT_TRUE(raw.ok());
  // Before connecting, a known request and an unknown one are both refused.
  EXPECT_EQ(replyCode(raw.Ask("open", {{"name", "QmTest"}, {"access", kServiceQueryStatus}})), kErrAccessDenied);
  EXPECT_EQ(replyCode(raw.Ask("no_such_request")), kErrAccessDenied);
  ASSERT_EQ(replyCode(raw.Ask("connect", {{"access", kManagerConnect}})), 0u);
  Json unknown = raw.Ask("no_such_request");
  EXPECT_EQ(replyCode(unknown), kErrInvalidParameter);
  EXPECT_EQ(unknown.value("message", ""), "unknown request");
  EXPECT_EQ(replyCode(raw.Ask("")), kErrInvalidParameter);
  // Connected without the right to create services.
  EXPECT_EQ(replyCode(raw.Ask("create", {{"name", "Other"}, {"config", wire::ToJson(config())}})), kErrAccessDenied);

  Json opened = raw.Ask("open", {{"name", "QmTest"}, {"access", kServiceQueryStatus}});
  ASSERT_EQ(replyCode(opened), 0u) << opened;
  const uint64_t looking = wire::U64(opened, "handle");
  EXPECT_EQ(raw.Ask("query_status", {{"handle", looking + 1000}}).value("message", ""), "the handle is invalid");
  for (const wire::RequestKind& k : wire::kRequests) {
    if (k.gate != wire::Gate::Handle && k.gate != wire::Gate::Control) continue;
    Json reply = raw.Ask(k.name, {{"handle", looking}, {"control", kControlStop}});
    const bool reads = k.id == wire::Request::QueryStatus;  // the one such request the handle's right is for
    EXPECT_EQ(replyCode(reply), reads ? 0u : kErrAccessDenied) << k.name << ": " << reply;
  }
  EXPECT_EQ(replyCode(raw.Ask("control", {{"handle", looking}, {"control", 77}})), kErrInvalidServiceControl);

  // Marked for deletion while it runs: only the status and a stop still reach it.
  RawCaller root;
  ASSERT_EQ(replyCode(root.Ask("connect", {{"access", kManagerAllAccess}})), 0u);
  opened = root.Ask("open", {{"name", "QmTest"}, {"access", kServiceAllAccess}});
  ASSERT_EQ(replyCode(opened), 0u) << opened;
  const uint64_t all = wire::U64(opened, "handle");
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  ASSERT_FALSE((*h)->Delete());
  for (const wire::RequestKind& k : wire::kRequests) {
    if (k.gate != wire::Gate::Handle) continue;
    Json reply = root.Ask(k.name, {{"handle", all}});
    const bool reaches = k.id == wire::Request::QueryStatus;  // and, below, a stop
    EXPECT_EQ(replyCode(reply), reaches ? 0u : kErrServiceMarkedForDelete) << k.name << ": " << reply;
  }
  EXPECT_EQ(replyCode(root.Ask("control", {{"handle", all}, {"control", kControlInterrogate}})),
            kErrServiceMarkedForDelete);
  EXPECT_EQ(replyCode(root.Ask("control", {{"handle", all}, {"control", kControlStop}})), 0u);
  EXPECT_TRUE(test::Eventually([&] {
    return ServiceErrorCode(m->Open("QmTest", kServiceQueryStatus).error()) == kErrServiceDoesNotExist;
  }));
}

TEST_F(ServiceManagerTest, RestartsACrashedServiceAfterItsDelays) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(), kServiceAllAccess);
  ASSERT_TRUE(h.ok());
  // Scaled by 0.02: 100 ms, 100 ms, then 300 ms.
  ASSERT_FALSE((*h)->SetFailureActions({86400, {{kActionRestart, 5000}, {kActionRestart, 5000}, {kActionRestart, 15000}}}));
  auto fa = (*h)->QueryFailureActions();
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(fa->Actions.size(), 3u);
  ASSERT_FALSE((*h)->Start());
  for (int crash = 1; crash <= 3; ++crash) {
    ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning && lastStart() != 0; }));
    pid_t pid = lastStart();
    kill(pid, SIGKILL);
    ASSERT_TRUE(test::Eventually([&] { return lastStart() != pid; })) << "crash " << crash;
  }
  std::string log = test::ReadFile(root_ + "/var/log/service-manager.log");
  EXPECT_NE(log.find("QmTest: failure 1; restarting in 100ms"), std::string::npos) << log;
  EXPECT_NE(log.find("QmTest: failure 3; restarting in 300ms"), std::string::npos) << log;

  // A stop is not a failure.
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  ASSERT_TRUE((*h)->Control(kControlStop).ok());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceStopped; }));
  pid_t stopped = lastStart();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(lastStart(), stopped);
  EXPECT_EQ(state(**h), kServiceStopped);
}

TEST_F(ServiceManagerTest, TellsServicesOfSessionChangesWhenTheyAcceptThem) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(), kServiceAllAccess);
  std::string deafEvents = dir_ / "deaf";
  ServiceConfig deaf = config();
  deaf.BinaryPath = QuoteArg(test::BuiltProgram("platform_test_service")) + " " + deafEvents + " -accept=1 -name=QmDeaf";
  auto d = m->Create("QmDeaf", deaf, kServiceAllAccess);
  ASSERT_TRUE(h.ok() && d.ok());
  ASSERT_FALSE((*h)->Start());
  ASSERT_FALSE((*d)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning && state(**d) == kServiceRunning; }));

  ASSERT_FALSE(SetConsoleSession(SessionRecord{3, ":5", std::nullopt, 0}));
  ASSERT_TRUE(test::Eventually([&] { return hasEvent("control 14 1 3"); }));
  ASSERT_FALSE(SetConsoleSession(SessionRecord{3, ":5", 0, 0}));
  ASSERT_TRUE(test::Eventually([&] { return hasEvent("control 14 5 3"); }));
  ASSERT_FALSE(SetConsoleSession(std::nullopt));
  ASSERT_TRUE(test::Eventually([&] { return hasEvent("control 14 2 3"); }));
  EXPECT_EQ(test::ReadFile(deafEvents).find("control"), std::string::npos);
}

TEST_F(ServiceManagerTest, ShutdownStopsEveryServiceAndAutomaticOnesStartWithTheManager) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config("", kStartAuto), kServiceAllAccess);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  pid_t manager = managerPid(root_);
  ASSERT_GT(manager, 0);
  ASSERT_FALSE(m->Shutdown());
  EXPECT_TRUE(hasEvent("control 5 0 0"));
  EXPECT_TRUE(hasEvent("stop"));
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(manager); }));
  h->reset();
  m.reset();

  // The next administrator's call starts it again, and with it the automatic service.
  pid_t before = lastStart();
  m = connect();
  ASSERT_TRUE(m);
  ASSERT_TRUE(test::Eventually([&] { return lastStart() != before; }));
}

TEST_F(ServiceManagerTest, ServicesEndWithTheManagerAndTheManagerWithItsSocket) {
  auto m = connect();
  ASSERT_TRUE(m);
  auto h = m->Create("QmTest", config(), kServiceAllAccess);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  pid_t service = lastStart();
  pid_t manager = managerPid(root_);
  kill(manager, SIGKILL);
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(service) && ProcessEnded(manager); }));
  h->reset();
  m.reset();

  // A manager whose socket is taken away (its root removed) stops its services and ends.
  m = connect();
  ASSERT_TRUE(m);
  h = m->Open("QmTest", kServiceAllAccess);
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE((*h)->Start());
  ASSERT_TRUE(test::Eventually([&] { return state(**h) == kServiceRunning; }));
  manager = managerPid(root_);
  service = lastStart();
  ::unlink((root_ + "/run/service-manager.sock").c_str());
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(manager) && ProcessEnded(service); }));
  EXPECT_TRUE(hasEvent("control 5 0 0"));
}

// Asked to retire, the manager hands over to its successor in its own process: the successor's
// program serves from then on, with the services that ran running again and a stopped one
// (automatic or not) left stopped, and the computer's start is not repeated for it (what was
// left to the restart stays). The root is never without a manager: a caller that connects while
// the services stop is answered by the successor. Retired without one, it ends with its services.
TEST_F(ServiceManagerTest, ARetiringManagerHandsOverInItsOwnProcessWithWhatRan) {
  auto m = connect();
  ASSERT_TRUE(m);
  const std::string release = dir_ / "release";
  auto runs = m->Create("QmRuns", config(" -name=QmRuns -linger=" + QuoteArg(release)), kServiceAllAccess);
  ASSERT_TRUE(runs.ok());
  ASSERT_TRUE(m->Create("QmStopped", config(" -name=QmStopped", kStartAuto), kServiceAllAccess).ok());
  Error started = (*runs)->Start();
  ASSERT_FALSE(started) << started.Message();
  ASSERT_TRUE(test::Eventually([&] { return state(**runs) == kServiceRunning; }));
  const pid_t manager = managerPid(root_), service = lastStart();
  const std::string left = root_ + "/left-to-the-restart";
  test::WriteFile(left, "x");
  DeleteAtRestart(left);
  const std::string next = root_ + "/next/manager";
  std::filesystem::create_directories(std::filesystem::path(next).parent_path());
  std::filesystem::copy_file(test::BuiltProgram("platform_test_manager"), next);
  EXPECT_EQ(ServiceManagerRuns(next), false);

  EXPECT_EQ(ServiceErrorCode(m->Retire({"relative/manager"})), kErrInvalidParameter);
  ASSERT_FALSE(m->Retire({next}));
  runs->reset();
  m.reset();
  // The service's process lingers, which holds the retiring manager in its shutdown.
  const std::string logPath = root_ + "/var/log/service-manager.log";
  ASSERT_TRUE(test::Eventually([&] {
    return hasEvent("lingering") && test::ReadFile(logPath).find("shutting down: retiring") != std::string::npos;
  }));
  std::string late;
  std::thread caller([&] {
    auto c = ServiceManager::Connect(kManagerAllAccess, false);
    if (!c.ok()) {
      late = c.error().Message();
      return;
    }
    auto h = (*c)->Open("QmRuns", kServiceQueryStatus);
    late = h.ok() ? "answered by " + std::to_string(ServiceManagerRuns(next).value_or(false)) : h.error().Message();
  });
  std::this_thread::sleep_for(200ms);
  test::WriteFile(release, "");
  caller.join();
  EXPECT_EQ(late, "answered by 1");
  ASSERT_TRUE(test::Eventually([&] { return ServiceManagerRuns(next).value_or(false); }, 20s));
  EXPECT_EQ(managerPid(root_), manager);
  EXPECT_TRUE(test::Eventually([&] { return lastStart() != service; }));
  m = connect();
  ASSERT_TRUE(m);
  auto again = m->Open("QmRuns", kServiceQueryStatus);
  auto stopped = m->Open("QmStopped", kServiceQueryStatus);
  ASSERT_TRUE(again.ok() && stopped.ok());
  EXPECT_TRUE(test::Eventually([&] { return state(**again) == kServiceRunning; }));
  EXPECT_EQ(state(**stopped), kServiceStopped);
  EXPECT_TRUE(ProcessEnded(service));
  EXPECT_TRUE(std::filesystem::exists(left));
  const std::string log = test::ReadFile(logPath);
  EXPECT_NE(log.find("handing over to " + next + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("serving 2 service(s) (handed over)"), std::string::npos) << log;

  const pid_t now = lastStart();
  ASSERT_FALSE(m->Retire());
  again->reset();
  stopped->reset();
  m.reset();
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(manager) && ProcessEnded(now); }));
  EXPECT_FALSE(ServiceManagerPid());
}

// A retiring manager waits for the programs it runs at the administrator prompt: the one that
// asked to follow its step gets the step's end, and only then does the manager end.
TEST_F(ServiceManagerTest, ARetiringManagerAnswersThePromptsStepsFirst) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  auto m = connect();
  ASSERT_TRUE(m);
  const pid_t manager = managerPid(root_);
  std::filesystem::create_directories(root_ + "/etc/service-manager");
  test::WriteFile(root_ + "/etc/service-manager/elevation", user->name + " approve\n");
  chmod((root_ + "/etc/service-manager/elevation").c_str(), 0644);
  const std::string began = root_ + "/began", gate = root_ + "/gate";
  std::string answer;
  std::thread asking([&] {
    answer = test::AsUser(*user, [&] {
      auto r = elevateRun("/bin/sh", {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.05; done; exit 3", began,
                                      gate});
      return r.ok() ? "status " + std::to_string(*r) : r.error().Message();
    });
  });
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(began); }, 20s));
  ASSERT_FALSE(m->Retire());
  m.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ProcessEnded(manager));
  EXPECT_TRUE(ServiceManagerPid().has_value());
  test::WriteFile(gate, "");
  asking.join();
  EXPECT_EQ(answer, "status 3");
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(manager); }));
}

// Started as its unit starts it (Type=notify), the manager serves in that very process, says so
// on the unit's socket, and its start stands for the computer's: what was left to the restart
// goes and the automatic services start. A stop (systemd's SIGTERM) ends it with its services.
TEST_F(ServiceManagerTest, StartedAsItsUnitStartsItItServesInTheForegroundAndSaysSo) {
  {
    auto m = connect();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->Create("QmAuto", config(" -name=QmAuto", kStartAuto), kServiceAllAccess).ok());
    ASSERT_FALSE(m->Shutdown());
  }
  ASSERT_TRUE(test::Eventually([&] { return !ServiceManagerPid(); }));
  const std::string left = root_ + "/left-to-the-restart";
  test::WriteFile(left, "x");
  DeleteAtRestart(left);
  // The unit's socket, as systemd has one.
  const std::string notify = root_ + "/notify";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, notify.c_str(), notify.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  SpawnOptions o;
  o.argv = {test::BuiltProgram("platform_test_manager")};
  o.env = std::vector<std::string>{"NOTIFY_SOCKET=" + notify};
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  pollfd pf{sock, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 20000), 1);
  char buf[256];
  ssize_t n = recv(sock, buf, sizeof buf, 0);
  close(sock);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  EXPECT_TRUE((*p)->Alive());
  EXPECT_EQ(managerPid(root_), (*p)->Pid());
  EXPECT_FALSE(std::filesystem::exists(left));
  ASSERT_TRUE(test::Eventually([&] { return lastStart() != 0; })) << test::ReadFile(root_ + "/var/log/service-manager.log");
  const pid_t service = lastStart();
  // Its "start" line comes before the service says it runs and takes the shutdown.
  ASSERT_TRUE(test::Eventually([&] {
    auto m = ServiceManager::Connect(kManagerAllAccess, false);
    if (!m.ok()) return false;
    auto h = (*m)->Open("QmAuto", kServiceQueryStatus);
    return h.ok() && state(**h) == kServiceRunning;
  }));

  kill((*p)->Pid(), SIGTERM);
  EXPECT_EQ((*p)->Wait(After(20s)), 0);
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(service); }));
  EXPECT_TRUE(hasEvent("control 5 0 0"));
}

// The descriptors a process has open.
size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// What one standard user may hold of the manager: 32 connections, 256 handles on one, and no
// connection that asks nothing for a minute (here the floor of 5 s).
TEST_F(ServiceManagerTest, AUsersConnectionsAndHandlesAreBoundedAndQuietOnesClosed) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  auto m = connect();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Create("QmTest", config(), kServiceAllAccess).ok());
  int rc = test::RunAsUser(*user, [] {
    std::vector<std::unique_ptr<ServiceManager>> held;
    for (int i = 0; i < 32; ++i) {
      auto c = ServiceManager::Connect(kManagerConnect);
      if (!c.ok()) return 10;
      held.push_back(std::move(*c));
    }
    auto more = ServiceManager::Connect(kManagerConnect);
    if (more.ok() || ServiceErrorCode(more.error()) != kErrReqNotAccepted ||
        more.error().Message() != "the service manager takes no more connections of this user now; try again later") {
      return 11;
    }
    std::vector<std::unique_ptr<ServiceHandle>> handles;
    for (int i = 0; i < 256; ++i) {
      auto h = held[0]->Open("QmTest", kServiceQueryStatus);
      if (!h.ok()) return 12;
      handles.push_back(std::move(*h));
    }
    auto extra = held[0]->Open("QmTest", kServiceQueryStatus);
    if (extra.ok() || ServiceErrorCode(extra.error()) != kErrNoSystemResources) return 13;
    handles.pop_back();  // closing one makes room for one
    if (!held[0]->Open("QmTest", kServiceQueryStatus).ok()) return 14;

    // The 31 quiet ones are closed in time, and then there is room again.
    bool room = false;
    for (int i = 0; i < 100 && !room; ++i) {
      std::this_thread::sleep_for(200ms);
      room = ServiceManager::Connect(kManagerConnect).ok();
    }
    if (!room) return 15;
    if (ServiceErrorCode(held[1]->Open("QmTest", kServiceQueryStatus).error()) != kErrManagerNotRunning) return 16;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A standard user cannot tie up the manager: while two processes of theirs open every
// connection they can and one connection piles up handles, root's requests are answered
// without waiting for the flood to end or for a quiet connection to be closed, and the
// manager's descriptors stay few. The manager runs with the common limit of 1024 descriptors,
// which such a flood would otherwise use up, and then with so few that the user's share of
// connections uses them all.
TEST_F(ServiceManagerTest, AStandardUsersFloodLeavesRootsRequestsAnswered) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  // Unscaled, quiet connections are closed only after a minute, so a root request that got in
  // only through such a closing takes far longer than the bound below, which leaves a loaded
  // machine seconds to answer one that was let in at once.
  setenv(kTimeScaleVariable, "1", 1);
  constexpr auto kAnswered = 10s;
  for (rlim_t limit : {1024, 40}) {
    SCOPED_TRACE(::testing::Message() << "the manager's limit: " << limit << " descriptors");
    rlimit mine{}, low{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    low = mine;
    low.rlim_cur = std::min<rlim_t>(mine.rlim_cur, limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto m = connect();  // starts the manager, which keeps the limit it was started with
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->Create("QmTest", config(), kServiceAllAccess).ok() || m->Open("QmTest", kServiceQueryStatus).ok());
    const pid_t manager = managerPid(root_);
    ASSERT_GT(manager, 0);
    const size_t base = openDescriptors(manager);

    test::ManagerFlood flood(*user, root_ + "/run/service-manager.sock", "QmTest");
    ASSERT_TRUE(test::Eventually([&] { return openDescriptors(manager) >= base + 20; }));  // the flood holds its share
    // Each request on a task of its own, so that one that hangs fails the test instead of stopping it.
    auto ask = [] {
      const auto never = std::chrono::nanoseconds::max();
      auto started = std::chrono::steady_clock::now();
      auto c = ServiceManager::Connect(kManagerAllAccess);
      if (!c.ok()) return std::pair{never, c.error().Message()};
      auto h = (*c)->Open("QmTest", kServiceQueryStatus);
      if (!h.ok()) return std::pair{never, h.error().Message()};
      auto st = (*h)->QueryStatus();
      if (!st.ok()) return std::pair{never, st.error().Message()};
      return std::pair{std::chrono::nanoseconds(std::chrono::steady_clock::now() - started), std::string()};
    };
    std::chrono::nanoseconds slowest{0};
    size_t mostFds = 0;
    std::future<std::pair<std::chrono::nanoseconds, std::string>> pending;
    for (int i = 0; i < 20; ++i) {
      pending = std::async(std::launch::async, ask);
      if (pending.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "root's request was not answered in 20 s";
        break;
      }
      auto [took, failed] = pending.get();
      ASSERT_EQ(failed, "");
      slowest = std::max(slowest, took);
      mostFds = std::max(mostFds, openDescriptors(manager));
      std::this_thread::sleep_for(100ms);
    }
    flood.Stop();  // lets a hung request end
    if (pending.valid()) pending.wait();
    std::cout << "limit " << limit << ": root's slowest answer under the flood: "
              << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count()
              << " us; the manager's most descriptors: " << mostFds << " (" << base
              << " before); the flood's connections: " << flood.Connections() << "\n";
    EXPECT_LT(slowest, kAnswered);
    EXPECT_LE(mostFds, base + 32 + 2);  // the user's 32, root's connection and its reserve
    EXPECT_LE(flood.MostHandles(), 256);
    EXPECT_GT(flood.Connections(), 32);  // it asked for more than it was given
    if (limit < 64) {
      std::string log = test::ReadFile(root_ + "/var/log/service-manager.log");
      EXPECT_NE(log.find("refusing connections of uid " + std::to_string(user->uid) + ": no descriptor is left"),
                std::string::npos)
          << log;
    }
    ASSERT_FALSE(m->Shutdown());
  }
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
  std::vector<std::string> args = {"C:\\Program Files\\Quillomar\\quillomar.exe", "-service", "",
                                   "a\"b", "tail\\", "two\\\\", "with space\\", "\\\\server\\share", "\t"};
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + QuoteArg(a);
  EXPECT_EQ(SplitCommandLine(line), args) << line;
  EXPECT_EQ(QuoteArg("plain"), "plain");
  EXPECT_EQ(QuoteArg("with space"), "\"with space\"");
  EXPECT_EQ(SplitCommandLine("  \"/opt/Q Q/q\"   -service  "), (std::vector<std::string>{"/opt/Q Q/q", "-service"}));
  EXPECT_EQ(SplitCommandLine("a\\\\\\\"b c\\d"), (std::vector<std::string>{"a\\\"b", "c\\d"}));
}

}  // namespace
}  // namespace qm::platform
