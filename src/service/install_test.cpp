// Installing and controlling the background service with the real service manager below each
// test's own root, and the real program (a copy in folders only root may change) as the
// service. Without a console session the service runs no worker, so nothing here needs a screen.
#include "service/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/manager_unit.h"
#include "platform/services/services.h"
#include "service/control.h"
#include "service/supervisor.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/settings_file.h"
#include "support/testuser.h"

namespace qm::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeProgram(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  test::WriteFile(path, "#!/bin/sh\nexit 0\n");
  chmod(path.c_str(), mode);
}

TEST(CheckProtected, OnlyWhatNobodyButRootCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::TempDir dir;  // root's, 0700, in the sticky temporary folder

  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> make;  // gives the program's path
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a copy of root's", [&](const std::string& d) {
         writeProgram(d + "/Quillomar/quillomar");
         return d + "/Quillomar/quillomar";
       }, ""},
      {"in the user's folder", [&](const std::string& d) {
         writeProgram(d + "/home/quillomar");
         chown((d + "/home").c_str(), user->uid, user->gid);
         return d + "/home/quillomar";
       }, "belongs to " + user->name},
      {"a program of the user's", [&](const std::string& d) {
         writeProgram(d + "/Q/quillomar");
         chown((d + "/Q/quillomar").c_str(), user->uid, user->gid);
         return d + "/Q/quillomar";
       }, "belongs to " + user->name},
      {"in a folder everyone may write", [&](const std::string& d) {
         writeProgram(d + "/open/quillomar");
         chmod((d + "/open").c_str(), 0777);
         return d + "/open/quillomar";
       }, "can be written by every user"},
      {"in a folder its group may write", [&](const std::string& d) {
         writeProgram(d + "/team/quillomar");
         chown((d + "/team").c_str(), 0, user->gid);
         chmod((d + "/team").c_str(), 0775);
         return d + "/team/quillomar";
       }, "can be written by group"},
      {"a program everyone may write", [&](const std::string& d) {
         writeProgram(d + "/W/quillomar", 0777);
         return d + "/W/quillomar";
       }, "can be written by every user"},
      {"below a sticky folder, in root's own", [&](const std::string& d) {
         fs::create_directories(d + "/shared/Quillomar");
         chmod((d + "/shared").c_str(), 01777);
         writeProgram(d + "/shared/Quillomar/quillomar");
         return d + "/shared/Quillomar/quillomar";
       }, ""},
  };
  for (const auto& c : cases) {
    std::string d = dir / c.name;
    fs::create_directories(d);
    std::string program = c.make(d);
    auto r = checkProtected(program);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      if (r.ok()) {
        EXPECT_EQ(*r, program);
      }
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().Message().find(c.refusal), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find("install Quillomar first"), std::string::npos) << r.error().Message();
  }

  // A link is followed: what counts, and what the service would run, is the file it names.
  fs::create_directories(dir / "links");
  chmod((dir / "links").c_str(), 0777);
  fs::create_symlink(dir / "a copy of root's/Quillomar/quillomar", dir / "links/quillomar");
  auto linked = checkProtected(dir / "links/quillomar");
  ASSERT_TRUE(linked.ok()) << linked.error().Message();
  EXPECT_EQ(*linked, dir / "a copy of root's/Quillomar/quillomar");
  EXPECT_TRUE(IsNotExist(checkProtected(dir / "missing").error()));
}

// The real program (also the service manager), copied once into folders only root may change.
class ServiceInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    programs_ = new test::TempDir();
    fs::create_directories(programs_->path() + "/Quillomar");
    fs::copy_file(test::BuiltProgram("quillomar"), program());
  }
  static void TearDownTestSuite() {
    delete programs_;
    programs_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service manager runs as root";
    chmod(root_.path().c_str(), 0755);
    setenv(platform::kRootVariable, root_.path().c_str(), 1);
    platform::SetServiceManagerCommand([] { return managerCommand(program()); });
    logf_ = Logf([this](const std::string& l) { log_.push_back(l); });
  }
  void TearDown() override {
    if (auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false); m.ok()) (void)(*m)->Shutdown();
    platform::SetServiceManagerCommand(nullptr);
    unsetenv(platform::kRootVariable);
  }

  static std::string program() { return programs_->path() + "/Quillomar/quillomar"; }

  platform::ServiceConfig config() {
    auto s = openService(platform::kServiceQueryConfig);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->service->QueryConfig().value_or(platform::ServiceConfig{}) : platform::ServiceConfig{};
  }

  static test::TempDir* programs_;
  test::TempDir root_;
  std::vector<std::string> log_;
  Logf logf_;
};
test::TempDir* ServiceInstall::programs_ = nullptr;

// What systemd would make of the unit, checked without running anything: "" when it takes it.
std::string verified(const std::string& unit) {
  auto r = test::RunProgram({"/usr/bin/systemd-analyze", "verify", "--man=no", unit});
  return r.status == 0 && r.err.empty() ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

TEST_F(ServiceInstall, InstallsStartsSwitchesRepointsAndRemovesTheService) {
  int prepared = 0;
  auto prepare = [&] {
    ++prepared;
    return Error();
  };
  ASSERT_FALSE(Install(program(), prepare, logf_));
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(log_, std::vector<std::string>{"install: granted start/stop to signed-in users"});
  EXPECT_EQ(Installed().value_or(false), true);
  EXPECT_EQ(Running().value_or(false), true);
  // The manager (the same program) starts with the computer: the unit runs it from where the
  // service runs, and is enabled.
  const std::string unit = platform::ManagerUnitPath();
  EXPECT_NE(test::ReadFile(unit).find("\nExecStart=" + program() + " -service-manager\n"), std::string::npos)
      << test::ReadFile(unit);
  EXPECT_EQ(verified(unit), "");
  EXPECT_EQ(fs::read_symlink(platform::ManagerUnitLink()).string(), unit);

  platform::ServiceConfig c = config();
  EXPECT_EQ(c.BinaryPath, platform::QuoteArg(program()) + " -service");
  EXPECT_EQ(c.StartType, platform::kStartAuto);
  EXPECT_EQ(c.ErrorControl, 0u);
  EXPECT_EQ(c.Account, "LocalSystem");
  EXPECT_EQ(c.DisplayName, "Quillomar Remote Access");
  EXPECT_EQ(c.Description, kDescription);
  auto s = openService(platform::kServiceQueryConfig);
  ASSERT_TRUE(s.ok());
  auto fa = s->service->QueryFailureActions();
  ASSERT_TRUE(fa.ok());
  EXPECT_EQ(fa->ResetPeriodSec, 86400u);
  ASSERT_EQ(fa->Actions.size(), 3u);
  EXPECT_EQ(fa->Actions[2].DelayMs, 15000u);

  // A second installation changes nothing and prepares nothing.
  EXPECT_EQ(Install(program(), prepare, logf_).Message(), "the background service is already installed");
  EXPECT_EQ(prepared, 1);

  // Starting what runs and stopping what is stopped succeed. A service takes the stop control
  // only once it has reported itself running (while its start is pending the control is refused),
  // and on a busy machine the one just installed may not have yet.
  ASSERT_TRUE(test::Eventually([&] {
    auto st = openService(platform::kServiceQueryStatus);
    return st.ok() && st->service->QueryStatus().ok() && st->service->QueryStatus()->State == platform::kServiceRunning;
  }, 20s));
  EXPECT_FALSE(Start());
  ASSERT_FALSE(StopWait(20s));
  EXPECT_EQ(Running().value_or(true), false);
  EXPECT_FALSE(Stop());
  ASSERT_FALSE(Start());
  EXPECT_EQ(Running().value_or(false), true);

  // Re-pointing takes only a protected copy; the refused one leaves the service as it was.
  std::string open = programs_->path() + "/open";
  fs::create_directories(open);
  chmod(open.c_str(), 0777);
  fs::copy_file(program(), open + "/quillomar");
  Error refused = SetExecutable(open + "/quillomar");
  EXPECT_NE(refused.Message().find("can be written by every user"), std::string::npos) << refused.Message();
  EXPECT_EQ(config().BinaryPath, platform::QuoteArg(program()) + " -service");
  EXPECT_NE(test::ReadFile(unit).find("\nExecStart=" + program() + " -service-manager\n"), std::string::npos);
  std::string moved = programs_->path() + "/Other Place";
  fs::create_directories(moved);
  fs::create_hard_link(program(), moved + "/quillomar");
  ASSERT_FALSE(SetExecutable(moved + "/quillomar"));
  EXPECT_EQ(config().BinaryPath, "\"" + moved + "/quillomar\" -service");
  EXPECT_EQ(config().StartType, platform::kStartAuto);
  EXPECT_NE(test::ReadFile(unit).find("\nExecStart=\"" + moved + "/quillomar\" -service-manager\n"), std::string::npos)
      << test::ReadFile(unit);
  EXPECT_EQ(verified(unit), "");

  ASSERT_FALSE(Uninstall());
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::is_symlink(platform::ManagerUnitLink()));
  // A service that has said it stopped is marked for deletion until its process has ended.
  EXPECT_TRUE(test::Eventually([] { return !Installed().value_or(true); }, std::chrono::seconds(10)));
  EXPECT_FALSE(Uninstall());  // nothing left to remove
  EXPECT_FALSE(StopWait(1s));
  EXPECT_EQ(Start().Message(), "the background service is not installed");
  EXPECT_EQ(Stop().Message(), "the background service is not installed");
  EXPECT_EQ(platform::ServiceErrorCode(SetExecutable(program())), platform::kErrServiceDoesNotExist);
}

// A stop asked for while the service is still starting (it takes controls only once it has said
// it runs) waits for the start instead of failing.
TEST_F(ServiceInstall, AStopWhileTheServiceIsStillStartingWaitsForIt) {
  ASSERT_FALSE(Install(program(), nullptr, logf_));
  auto state = [] {
    auto st = openService(platform::kServiceQueryStatus);
    auto status = st.ok() ? st->service->QueryStatus() : Result<platform::ServiceStatus>(st.error());
    return status.ok() ? status->State : 0u;
  };
  ASSERT_TRUE(test::Eventually([&] { return state() == platform::kServiceRunning; }, 20s));
  ASSERT_FALSE(StopWait(20s));
  // The same program, two seconds late to come up.
  const std::string slow = programs_->path() + "/Quillomar/slow-start";
  test::WriteFile(slow, "#!/bin/sh\nsleep 2\nexec " + platform::QuoteArg(program()) + " \"$@\"\n");
  chmod(slow.c_str(), 0755);
  {
    auto s = openService(platform::kServiceChangeConfig);
    ASSERT_TRUE(s.ok());
    platform::ServiceConfigChange c;
    c.BinaryPath = platform::QuoteArg(slow) + " -service";
    ASSERT_FALSE(s->service->ChangeConfig(c));
  }
  // Started by another caller meanwhile: the start waits for the program to come up.
  Error started;
  std::thread starting([&] { started = Start(); });
  const bool pending = test::Eventually([&] { return state() == platform::kServiceStartPending; }, 10s);
  Error e = StopWait(20s);
  starting.join();
  ASSERT_TRUE(pending);
  EXPECT_FALSE(started) << started.Message();
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(state(), platform::kServiceStopped) << test::ReadFile(root_.path() + "/var/log/service-manager.log");
  ASSERT_FALSE(Uninstall());
}

TEST_F(ServiceInstall, NothingIsLeftInstalledWhenPreparingOrStartingFails) {
  // The preparation fails: nothing is created.
  Error e = Install(program(), [] { return Error::New("cannot prepare"); }, logf_);
  EXPECT_EQ(e.Message(), "cannot prepare");
  EXPECT_EQ(Installed().value_or(true), false);

  // A program that is no service ends before it reaches the manager: the service goes again.
  std::string dir = root_.path() + "/opt/Broken";
  fs::create_directories(dir);
  fs::copy_file("/bin/true", dir + "/quillomar");
  e = Install(dir + "/quillomar", nullptr, logf_);
  EXPECT_EQ(e.Message(), "the service was created but would not start: the process terminated unexpectedly");
  EXPECT_EQ(Installed().value_or(true), false);
  EXPECT_FALSE(fs::exists(platform::ManagerUnitPath()));
  EXPECT_FALSE(fs::is_symlink(platform::ManagerUnitLink()));

  // An unprotected copy is refused before anything is prepared or created.
  chmod(dir.c_str(), 0777);
  bool prepared = false;
  e = Install(dir + "/quillomar", [&] {
    prepared = true;
    return Error();
  }, logf_);
  EXPECT_NE(e.Message().find("install Quillomar first"), std::string::npos) << e.Message();
  EXPECT_FALSE(prepared);
  EXPECT_EQ(Installed().value_or(true), false);
}

TEST_F(ServiceInstall, TheMachineSettingsComeFromTheInstallingUser) {
  auto machine = config::MachinePath();
  auto user = config::DefaultPath();
  ASSERT_TRUE(machine.ok() && user.ok());
  // Without any settings file: the user's is made, and the machine's is a copy of it.
  ASSERT_FALSE(migrateToMachine());
  ASSERT_TRUE(fs::exists(*user));
  auto u = config::LoadScoped(*user, false), m = config::LoadScoped(*machine, true);
  ASSERT_TRUE(u.config && m.config);
  EXPECT_EQ(m.config->Identity().ID(), u.config->Identity().ID());
  EXPECT_EQ(m.config->Password(), u.config->Password());

  // An existing machine file stays as it is.
  std::string before = test::ReadFile(*machine);
  fs::remove(*user);
  ASSERT_FALSE(migrateToMachine());
  EXPECT_EQ(test::ReadFile(*machine), before);
  EXPECT_FALSE(fs::exists(*user));
}

// A window started with a settings file of its own (-config) installs the service with that
// file's identity and brokers, not the per-user file's.
TEST_F(ServiceInstall, TheMachineSettingsComeFromTheWindowsOwnFile) {
  auto machine = config::MachinePath();
  ASSERT_TRUE(machine.ok());
  const std::string own = root_.path() + "/elsewhere/mine.json";
  fs::create_directories(fs::path(own).parent_path());
  ASSERT_EQ(test::WriteLocalSettings(own, "tcp://127.0.0.1:1884"), "");
  auto o = config::LoadScoped(own, false);
  ASSERT_TRUE(o.config) << o.error.Message();
  ASSERT_FALSE(migrateToMachine(own));
  auto m = config::LoadScoped(*machine, true);
  ASSERT_TRUE(m.config) << m.error.Message();
  EXPECT_EQ(m.config->Identity().ID(), o.config->Identity().ID());
  EXPECT_EQ(m.config->Password(), o.config->Password());
  EXPECT_EQ(m.config->Brokers(), std::vector<std::string>{"tcp://127.0.0.1:1884"});
  EXPECT_FALSE(fs::exists(*config::DefaultPath()));  // the per-user file is neither read nor made
}

}  // namespace
}  // namespace qm::service
