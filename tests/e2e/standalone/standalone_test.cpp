// The installed program on its own: installed as root from a copy in a temporary folder (the one
// file, nothing beside it), then that folder and the whole build tree out of reach (a mount
// namespace in which the build folder is empty), the service manager killed, as a restart or a
// crash ends it. Everything after that runs from the install folder only: a root step starts the
// manager again, the signed-in user switches the service off and on, a "boot" starts the manager
// as the systemd unit the installation wrote says to, and the removal leaves nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/process.h"
#include "platform/services/manager_unit.h"
#include "platform/services/services.h"
#include "platform/system/restart.h"
#include "service/control.h"
#include "service/install.h"
#include "service/supervisor.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/service_root.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Eventually;
using test::ReadFile;

class Standalone : public test::ServiceRootTest {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "the service's App needs the test network namespace";
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A computer without the program: no install folder, no manager running. This test process
    // never starts a manager itself; only the program's own steps do.
    ASSERT_FALSE((*platform::ServiceManager::Connect(platform::kManagerAllAccess, false))->Shutdown());
    ASSERT_TRUE(Eventually([] { return !platform::ServiceManagerPid(); }));
    fs::remove_all(fs::path(program_).parent_path());
    platform::SetServiceManagerCommand([] { return std::vector<std::string>{}; });
    auto p = setup::DefaultPaths();
    ASSERT_TRUE(p.ok());
    paths_ = *p;
    build_ = fs::path(test::BuiltProgram("quillomar")).parent_path().parent_path().string();
    ASSERT_NE(fs::path(root_).string().rfind(build_ + "/", 0), 0u) << "the test's root lies in the build folder";
  }
  void TearDown() override {
    if (unitManager_ && (*unitManager_)->Alive()) {
      (*unitManager_)->Kill();
      (void)(*unitManager_)->Wait(After(10s));
    }
    ServiceRootTest::TearDown();
  }

  // `argv` run where the build folder is empty (as the standard user, or as root).
  std::vector<std::string> hidden(const std::vector<std::string>& argv, bool asUser = false) {
    std::vector<std::string> out = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                    "mount -t tmpfs -o size=64k,mode=0755 none \"$0\" && exec \"$@\"", build_};
    if (asUser) {
      for (const std::string& a : {std::string("/usr/bin/setpriv"), "--reuid=" + std::to_string(user_->uid),
                                   "--regid=" + std::to_string(user_->gid), std::string("--clear-groups"),
                                   std::string("--")}) {
        out.push_back(a);
      }
    }
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  test::RunResult run(const std::vector<std::string>& args, bool asUser = false) {
    std::vector<std::string> argv = {paths_.Exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(hidden(argv, asUser), {}, "", 120s);
  }

  std::string managerLog() { return ReadFile(root_ + "/var/log/service-manager.log"); }
  // The service's process, from the manager's last line that started it.
  pid_t servicePid() {
    const std::string log = managerLog(), started = std::string(service::kServiceName) + ": started (pid ";
    size_t at = log.rfind(started);
    return at == std::string::npos ? 0 : std::stoi(log.substr(at + started.size()));
  }
  bool running() { return service::Running().value_or(false); }
  // Kills the manager by its pid, as a restart or a crash ends it; its service goes with it.
  void killManager() {
    auto pid = platform::ServiceManagerPid();
    ASSERT_TRUE(pid.has_value());
    const pid_t service = servicePid();
    ASSERT_EQ(kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return test::ProcessEnded(*pid) && (service == 0 || test::ProcessEnded(service)); }));
  }
  // The unit's command line, word by word.
  std::vector<std::string> execStart() {
    std::istringstream in(ReadFile(platform::ManagerUnitPath()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ExecStart=", 0) != 0) continue;
      std::istringstream words(line.substr(10));
      std::vector<std::string> out;
      for (std::string w; words >> w;) out.push_back(w);
      return out;
    }
    return {};
  }

  setup::Paths paths_;
  std::string build_;
  std::optional<std::unique_ptr<platform::Process>> unitManager_;
};

TEST_F(Standalone, InstalledFromATemporaryCopyItServesRestartsAndGoesWithoutTheBuild) {
  // Installed with the service from a copy in a temporary folder, the one file alone there.
  {
    test::TempDir download;
    const std::string copy = download / "quillomar";
    fs::copy_file(test::BuiltProgram("quillomar"), copy);
    auto r = test::RunProgram({copy, "-install", "-with-service"}, {}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
  EXPECT_TRUE(running());
  EXPECT_TRUE(Eventually([&] { return platform::ServiceManagerRuns(paths_.Exe()).value_or(false); })) << managerLog();
  // The unit runs the installed copy as the manager and is enabled; systemd takes it.
  EXPECT_EQ(execStart(), (std::vector<std::string>{paths_.Exe(), "-service-manager"}))
      << ReadFile(platform::ManagerUnitPath());
  auto verify = test::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", platform::ManagerUnitPath()});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
  EXPECT_EQ(fs::read_symlink(platform::ManagerUnitLink()).string(), platform::ManagerUnitPath());

  // The copy's folder is gone; the manager is killed. A root step starts it again, from the
  // install folder, with the build out of reach.
  auto seen = test::RunProgram(hidden({"/bin/ls", "-A", build_}));
  ASSERT_EQ(seen.status, 0) << seen.err;
  ASSERT_EQ(seen.out, "") << "the build folder is not out of reach";
  ASSERT_NO_FATAL_FAILURE(killManager());
  auto started = run({"-start-service"});
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_TRUE(running());
  EXPECT_TRUE(platform::ServiceManagerRuns(paths_.Exe()).value_or(false)) << managerLog();

  // The signed-in user's switch turns the service off and on again.
  auto off = run({"-stop-service"}, true);
  EXPECT_EQ(off.status, 0) << off.out << off.err;
  EXPECT_TRUE(Eventually([&] { return !running(); }));
  auto on = run({"-start-service"}, true);
  EXPECT_EQ(on.status, 0) << on.out << on.err;
  EXPECT_TRUE(running());

  // A "boot": the manager ends with the computer, /run starts empty, and something was left
  // to delete at the restart. The unit's command starts the manager, which says it is ready
  // once the automatic service runs and the deletes are done.
  ASSERT_NO_FATAL_FAILURE(killManager());
  fs::remove_all(root_ + "/run");
  fs::create_directories(root_ + "/run");
  const std::string left = paths_.Dir + "/quillomar.old-1760000000";
  test::WriteFile(left, "an older copy that was still running");
  platform::DeleteAtRestart(left);
  ASSERT_EQ(platform::PendingRestartDeletes(), std::vector<std::string>{left});
  const std::string notify = root_ + "/notify";
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(notify.size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, notify.c_str(), notify.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  platform::SpawnOptions o;
  o.argv = hidden(execStart());
  o.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NOTIFY_SOCKET=" + notify};
  o.newSession = true;
  auto p = platform::Process::Spawn(o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  unitManager_ = std::move(*p);
  pollfd pf{sock, POLLIN, 0};
  const int ready = poll(&pf, 1, 30000);
  char buf[64];
  const ssize_t n = ready == 1 ? recv(sock, buf, sizeof buf, 0) : 0;
  close(sock);
  ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1") << managerLog();
  EXPECT_EQ(platform::ServiceManagerPid(), std::optional<pid_t>((*unitManager_)->Pid()));
  EXPECT_TRUE(running()) << managerLog();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  EXPECT_TRUE(platform::ServiceManagerRuns(paths_.Exe()).value_or(false));

  // The removal, from the installed copy: nothing of the program is left, no unit, no link, and
  // the manager ends with it.
  auto removed = run({"-uninstall", "-quiet"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ((*unitManager_)->Wait(After(60s)), 0) << managerLog();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(paths_.Dir); }, 30s)) << test::ListTree(paths_.Dir).size() << " left";
  EXPECT_FALSE(fs::exists(platform::ManagerUnitPath()));
  EXPECT_FALSE(fs::is_symlink(platform::ManagerUnitLink()));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  EXPECT_FALSE(platform::ServiceManagerPid().has_value());
}

}  // namespace
}  // namespace qm
