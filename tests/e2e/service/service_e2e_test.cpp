// The background service as the service manager runs it: the real program with -service,
// its desktop worker hosting this computer on an Xvfb display that stands for the console
// session, a probe that connects to the worker through a local broker, and the service
// manager's recovery after a crash. Each test has a root of its own; the supervisor's tick and
// the recovery delays run on a time scale of 0.05 (100 ms and 250 ms).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "service/control.h"
#include "service/supervisor.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/xserver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::SessionRecord;

struct WorkerLine {
  uint32_t session = 0;
  pid_t pid = 0;
  std::string how;
};

using test::ProcessEnded;

class BackgroundService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as the system (root)";
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    root_ = dir_.path() + "/root";
    std::filesystem::create_directories(root_);
    setenv(platform::kRootVariable, root_.c_str(), 1);
    setenv(platform::kTimeScaleVariable, "0.05", 1);
    setSession(2);

    auto machine = config::MachinePath();
    ASSERT_TRUE(machine.ok());
    ASSERT_EQ(test::WriteLocalSettings(*machine, broker_.TCPURL(), true), "");
    auto loaded = config::LoadScoped(*machine, true);
    ASSERT_TRUE(loaded.config) << loaded.error.Message();
    id_ = identity::FormatID(identity::IDFromPublic(loaded.config->Identity().Public));
    password_ = loaded.config->Password();
    logs_ = std::filesystem::path(*machine).parent_path().string();
    ASSERT_EQ(test::WriteLocalSettings(dir_ / "viewer.json", broker_.TCPURL()), "");

    // The service as the installation makes it, under the program's own service manager.
    platform::SetServiceManagerCommand(
        [] { return std::vector<std::string>{test::BuiltProgram("quillomar"), "-service-manager"}; });
    auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    manager_ = std::move(*m);
    platform::ServiceConfig cfg;
    cfg.StartType = platform::kStartAuto;
    cfg.ErrorControl = 0;
    cfg.BinaryPath = platform::QuoteArg(test::BuiltProgram("quillomar")) + " -service";
    cfg.DisplayName = "Quillomar Remote Access";
    auto h = manager_->Create(service::kServiceName, cfg, platform::kServiceAllAccess);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    service_ = std::move(*h);
    ASSERT_FALSE(service_->SetFailureActions(
        {86400, {{platform::kActionRestart, 5000}, {platform::kActionRestart, 5000}, {platform::kActionRestart, 15000}}}));
    ASSERT_FALSE(service_->Start());
  }

  void TearDown() override {
    service_.reset();
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    platform::SetServiceManagerCommand(nullptr);
    unsetenv(platform::kTimeScaleVariable);
    unsetenv(platform::kRootVariable);
  }

  void setSession(std::optional<uint32_t> n) {
    std::optional<SessionRecord> r;
    if (n) r = SessionRecord{*n, x_.display(), 0, getpid()};
    ASSERT_FALSE(platform::SetConsoleSession(r));
  }

  std::string serviceLog() { return test::ReadFile(logs_ + "/service.log"); }

  // The "worker running" lines of the current service.log, in order.
  std::vector<WorkerLine> workers() {
    std::vector<WorkerLine> out;
    std::string log = serviceLog();
    std::regex re("service: worker running in session ([0-9]+) \\(pid ([0-9]+)\\) as ([^\n]+)\n");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back({static_cast<uint32_t>(std::stoul((*it)[1])), std::stoi((*it)[2]), (*it)[3]});
    }
    return out;
  }

  // Waits for the n-th worker line and gives it.
  WorkerLine waitWorker(size_t n) {
    EXPECT_TRUE(test::Eventually([&] { return workers().size() >= n; }, 20s)) << serviceLog();
    auto w = workers();
    return w.size() >= n ? w[n - 1] : WorkerLine{};
  }

  pid_t servicePid() {
    auto s = service_->QueryStatus();
    return s.ok() && s->State == platform::kServiceRunning ? static_cast<pid_t>(s->ProcessID) : 0;
  }

  test::TempDir dir_;
  test::Xvfb x_;
  test::Mosquitto broker_;
  std::string root_, logs_, id_, password_;
  std::unique_ptr<platform::ServiceManager> manager_;
  std::unique_ptr<platform::ServiceHandle> service_;
};

TEST_F(BackgroundService, TheWorkerHostsInTheConsoleSessionAndFollowsIt) {
  WorkerLine first = waitWorker(1);
  EXPECT_EQ(first.session, 2u);
  EXPECT_EQ(first.how, "the system");
  ASSERT_TRUE(test::Eventually([&] {
    return test::ReadFile(logs_ + "/worker.log").find("worker: serving as " + id_) != std::string::npos;
  }, 20s)) << test::ReadFile(logs_ + "/worker.log");

  // A viewer reaches this computer through the worker and sees the session's screen.
  auto probe = test::RunProgram({test::BuiltProgram("quillomar"), "-config", dir_ / "viewer.json", "-probe", id_,
                                 "-password", password_, "-out", dir_ / "shot.png"},
                                {{platform::kRootVariable, root_}}, "", 120s);
  EXPECT_EQ(probe.status, 0) << probe.out << probe.err;
  EXPECT_NE(probe.out.find("first frame 1920x1080"), std::string::npos) << probe.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "shot.png"));

  // Another console session: a new worker there, the old one gone.
  setSession(3);
  WorkerLine second = waitWorker(2);
  EXPECT_EQ(second.session, 3u);
  EXPECT_TRUE(ProcessEnded(first.pid));

  // No console session: no worker; and one again when a session comes back.
  setSession(std::nullopt);
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(second.pid); }));
  setSession(3);
  WorkerLine third = waitWorker(3);
  EXPECT_EQ(third.session, 3u);

  // A killed worker is repaired at the next tick.
  ::kill(third.pid, SIGKILL);
  WorkerLine fourth = waitWorker(4);
  EXPECT_EQ(fourth.session, 3u);
  EXPECT_NE(fourth.pid, third.pid);

  // StopWait returns once the service has stopped, and by then its worker is gone.
  ASSERT_FALSE(service::StopWait(20s));
  EXPECT_TRUE(ProcessEnded(fourth.pid));
  EXPECT_EQ(service_->QueryStatus()->State, platform::kServiceStopped);
  EXPECT_EQ(workers().size(), 4u);
}

TEST_F(BackgroundService, AKilledServiceLeavesNoWorkerAndIsStartedAgain) {
  WorkerLine first = waitWorker(1);
  // Its running state reaches the manager on its own way, which may come after the worker's line.
  pid_t service = 0;
  ASSERT_TRUE(test::Eventually([&] { return (service = servicePid()) > 0; }));
  ::kill(service, SIGKILL);
  // The job ends the worker with the service, whatever way the service ended.
  EXPECT_TRUE(test::Eventually([&] { return ProcessEnded(first.pid); }));
  // The recovery action starts the service again (service.log starts afresh with it).
  ASSERT_TRUE(test::Eventually([&] {
    pid_t now = servicePid();
    return now != 0 && now != service && !workers().empty() && workers()[0].pid != first.pid;
  }, 20s)) << serviceLog();
  EXPECT_EQ(workers()[0].session, 2u);
  std::string managerLog = test::ReadFile(root_ + "/var/log/service-manager.log");
  EXPECT_NE(managerLog.find("Quillomar: failure 1; restarting in 250ms"), std::string::npos) << managerLog;
}

TEST_F(BackgroundService, ABurstOfSessionNoticesGivesAtMostTwoExtraStarts) {
  waitWorker(1);
  // Its running state reaches the manager on its own way, which may come after the worker's line.
  pid_t service = 0;
  ASSERT_TRUE(test::Eventually([&] { return (service = servicePid()) > 0; }));
  // The notices pile up while the service is held; the last one names session 4.
  ::kill(service, SIGSTOP);
  for (int i = 0; i < 20; ++i) {
    setSession(i % 2 == 0 ? 3 : 4);
    std::this_thread::sleep_for(2ms);
  }
  ::kill(service, SIGCONT);
  ASSERT_TRUE(test::Eventually([&] { return workers().size() >= 2 && workers().back().session == 4; })) << serviceLog();
  std::this_thread::sleep_for(500ms);  // five ticks: anything still pending would show
  size_t starts = workers().size();
  EXPECT_GE(starts, 2u);
  EXPECT_LE(starts, 3u) << serviceLog();
  EXPECT_EQ(workers().back().session, 4u);
}

}  // namespace
}  // namespace qm
