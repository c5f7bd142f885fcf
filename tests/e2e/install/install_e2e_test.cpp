// Installing and controlling the background service, and the settings hand-over, as the real
// program does them: a copy of it (which is also its service manager) in root's folders below each
// test's own root, run as root and as a real standard user (the test account), the service
// manager as the root process that also answers the administrator prompt, and an Xvfb display
// that stands for the console session in which the service's worker hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "app/service_cli.h"
#include "app/settings_cli.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/services/services.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "service/control.h"
#include "service/install.h"
#include "service/supervisor.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/service_root.h"
#include "support/settings_file.h"
#include "support/testuser.h"
#include "support/xserver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHint = service::kAccessHint;

class InstallService : public test::ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    logs_ = fs::path(machine_).parent_path().string();
  }

  test::RunResult run(const std::vector<std::string>& args, bool asUser = false, const std::string& program = "") {
    std::vector<std::string> argv;
    if (asUser) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid), "--regid=" + std::to_string(user_->gid),
              "--clear-groups", "--"};
    }
    argv.push_back(program.empty() ? program_ : program);
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, {}, "", 60s);
  }

  // The change files in the test account's settings folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/home/" + user_->name + "/.config/quillomar", ec)) {
      if (e.path().filename().string().rfind("change-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  bool running() { return service::Running().value_or(false); }

  std::string logs_;
};

TEST_F(InstallService, AsRootItIsInstalledHostsIsSwitchedByUsersAndRemoved) {
  if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "the worker's App needs the test network namespace";
  test::Xvfb x;
  ASSERT_TRUE(x.ok());
  ASSERT_FALSE(platform::SetConsoleSession(platform::SessionRecord{2, x.display(), 0, getpid()}));
  // The installing user's settings name a local address only, so the worker reaches nothing else.
  std::string mine = *config::DefaultPath();
  ASSERT_EQ(test::WriteLocalSettings(mine, "tcp://127.0.0.1:" + std::to_string(test::FreePort())), "");
  auto own = config::LoadScoped(mine, false);
  ASSERT_TRUE(own.config);
  const std::string id = own.config->Identity().ID(), password = own.config->Password();
  own.config.reset();

  auto r = run({"-install-service"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Installing the Quillomar background service\xE2\x80\xA6\n"
                   "install: granted start/stop to signed-in users\n"
                   "Installed and started.\n"
                   "  ID:        " + id + "\n"
                   "  Password:  " + password + "\n"
                   "This computer is now reachable even when signed out.\n");
  EXPECT_EQ(id.size(), 20u);
  EXPECT_TRUE(running());
  // Its worker hosts this computer, with the installing user's identity.
  ASSERT_TRUE(test::Eventually([&] {
    return test::ReadFile(logs_ + "/worker.log").find("worker: serving as " + identity::FormatID(id)) != std::string::npos;
  }, 30s)) << test::ReadFile(logs_ + "/service.log") << test::ReadFile(logs_ + "/worker.log");
  std::smatch m;
  std::string serviceLog = test::ReadFile(logs_ + "/service.log");
  ASSERT_TRUE(std::regex_search(serviceLog, m, std::regex("worker running in session 2 \\(pid ([0-9]+)\\)"))) << serviceLog;
  pid_t worker = std::stoi(m[1]);

  auto again = run({"-install-service"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: the background service is already installed\n");

  auto shown = run({"-show-identity"});
  EXPECT_EQ(shown.out, "ID:       " + id + "\nPassword: " + password + "\n") << shown.err;

  // Any signed-in user may stop and start it; removing it takes an administrator.
  auto stop = run({"-stop-service"}, true);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out + stop.err, "");
  EXPECT_TRUE(test::Eventually([&] { return !running() && test::ProcessEnded(worker); }, 20s));
  EXPECT_EQ(run({"-stop-service"}, true).status, 0);
  auto start = run({"-start-service"}, true);
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(running());
  auto userRemoves = run({"-uninstall-service"}, true);
  EXPECT_EQ(userRemoves.status, 1);
  EXPECT_EQ(userRemoves.err, "error: " + kHint + "\n");

  auto removed = run({"-uninstall-service"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removing the Quillomar background service\xE2\x80\xA6\n"
                         "Removed. This computer is reachable only while the app is open.\n");
  EXPECT_EQ(service::Installed().value_or(true), false);
  EXPECT_FALSE(running());
  serviceLog = test::ReadFile(logs_ + "/service.log");
  ASSERT_TRUE(std::regex_search(serviceLog, m, std::regex("worker running in session 2 \\(pid ([0-9]+)\\)"))) << serviceLog;
  EXPECT_TRUE(test::Eventually([&] { return test::ProcessEnded(std::stoi(m[1])); }));
  EXPECT_EQ(run({"-uninstall-service"}).status, 0);  // nothing left: still success
}

TEST_F(InstallService, AStandardUserGetsTheHintAndSwitchesTheServiceOnlyOnceGranted) {
  auto r = run({"-install-service"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Installing the Quillomar background service\xE2\x80\xA6\n");
  EXPECT_EQ(r.err, "error: " + kHint + "\n");
  EXPECT_EQ(service::Installed().value_or(true), false);
  EXPECT_FALSE(fs::exists(machine_));
  EXPECT_EQ(run({"-start-service"}, true).err, "error: the background service is not installed\n");

  // A service as the manager makes it: looking is allowed, switching is not.
  auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess);
  ASSERT_TRUE(m.ok());
  platform::ServiceConfig cfg;
  cfg.StartType = platform::kStartDemand;
  cfg.BinaryPath = service::binaryPath(program_);
  ASSERT_TRUE((*m)->Create(service::kServiceName, cfg, platform::kServiceAllAccess).ok());
  for (const char* flag : {"-start-service", "-stop-service"}) {
    auto refused = run({flag}, true);
    EXPECT_EQ(refused.status, 1) << flag;
    EXPECT_EQ(refused.err, "error: " + kHint + "\n") << flag;
  }
  EXPECT_FALSE(running());

  ASSERT_FALSE(service::allowUsersStartStop());
  auto start = run({"-start-service"}, true);
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_TRUE(running());
  EXPECT_EQ(run({"-start-service"}, true).status, 0);  // already running

  // A restart, as the window does it for this user: stopped, then started, with no elevation.
  auto pid = [] {
    auto s = service::openService(platform::kServiceQueryStatus);
    return s.ok() ? s->service->QueryStatus().value_or(platform::ServiceStatus{}).ProcessID : 0u;
  };
  const uint32_t before = pid();
  ASSERT_NE(before, 0u);
  auto restart = [&] {
    return test::AsUser(*user_, [] {
      int elevated = 0;
      Error e = app::restartService([&](const std::vector<std::string>&) {
        ++elevated;
        return Error();
      });
      return e.Message() + " elevated " + std::to_string(elevated);
    });
  };
  EXPECT_EQ(restart(), " elevated 0");
  EXPECT_TRUE(running());
  EXPECT_NE(pid(), before);

  auto stop = run({"-stop-service"}, true);
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(test::Eventually([&] { return !running(); }));
  EXPECT_EQ(restart(), " elevated 0");  // nothing runs: nothing to restart
  EXPECT_FALSE(running());
}

TEST_F(InstallService, ACopyThatOthersCanChangeIsNotInstalled) {
  // The same program, in a folder of the test account's.
  std::string bin = root_ + "/home/" + user_->name + "/bin";
  fs::create_directories(bin);
  fs::copy_file(program_, bin + "/quillomar");
  ASSERT_EQ(chown(bin.c_str(), user_->uid, user_->gid), 0);
  auto r = run({"-install-service"}, false, bin + "/quillomar");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: " + bin + "/quillomar can be changed by others than the administrators (" + bin +
                       " belongs to " + user_->name + "): install Quillomar first"),
            std::string::npos) << r.err;
  EXPECT_EQ(service::Installed().value_or(true), false);
  EXPECT_FALSE(fs::exists(machine_));
}

// With no service manager running, root's service steps start one from the installed copy, or
// with nothing installed from the program itself: never from a copy that others could change.
TEST_F(InstallService, AUsersCopyIsNeverStartedAsTheServiceManager) {
  ASSERT_FALSE((*platform::ServiceManager::Connect(platform::kManagerAllAccess, false))->Shutdown());
  std::string bin = root_ + "/home/" + user_->name + "/bin";
  fs::create_directories(bin);
  fs::copy_file(program_, bin + "/quillomar");
  ASSERT_EQ(chown(bin.c_str(), user_->uid, user_->gid), 0);

  for (const char* flag : {"-install-service", "-start-service", "-uninstall-service"}) {
    auto r = run({flag}, false, bin + "/quillomar");
    EXPECT_EQ(r.status, 1) << flag;
    EXPECT_NE(r.err.find("error: the service manager " + bin + "/quillomar can be changed by others than the "
                         "administrators (" + bin + " belongs to " + user_->name + "), so it is not started"),
              std::string::npos)
        << flag << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(root_ + "/run/service-manager.sock"));
}

TEST_F(InstallService, AStandardUsersSettingsChangeIsHandedToTheElevatedStep) {
  auto made = config::LoadScoped(machine_, true);
  ASSERT_TRUE(made.config);
  const std::string oldPassword = made.config->Password();
  made.config.reset();
  const config::Change change{std::string("a password of mine"), false};
  auto save = [&] {
    return test::AsUser(*user_, [&] {
      auto l = config::LoadScoped(machine_, true);
      if (!l.config) return l.error.Message();
      Error e = app::saveSettings(*l.config, change, [&](const std::vector<std::string>& args) {
        return platform::elevateRun(program_, args);
      });
      return (e ? e.Message() : "saved") + std::string(l.config->Has(change) ? ", holds it" : ", does not hold it");
    });
  };

  // A declined prompt changes nothing.
  policy("qmtest decline\n");
  std::string before = test::ReadFile(machine_);
  EXPECT_EQ(save(), std::string(platform::kPromptDeclined) + ", does not hold it");
  EXPECT_EQ(test::ReadFile(machine_), before);
  EXPECT_TRUE(leftovers().empty());

  // Approved, the elevated step applies the user's change.
  policy("qmtest approve\n");
  EXPECT_EQ(save(), "saved, holds it");
  auto after = config::LoadScoped(machine_, true);
  ASSERT_TRUE(after.config);
  EXPECT_EQ(after.config->Password(), "a password of mine");
  EXPECT_FALSE(after.config->AllowInput());
  EXPECT_NE(oldPassword, "a password of mine");
  EXPECT_TRUE(leftovers().empty());

  // A change file that is not the user's own is refused by the elevated step.
  std::string foreign = root_ + "/change-planted.json";
  int fd = ::open(foreign.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(config::WriteChange(fd, config::Change{std::string("planted by root"), true}));
  close(fd);
  before = test::ReadFile(machine_);
  std::string status = test::AsUser(*user_, [&] {
    auto r = platform::elevateRun(program_, {"-config", machine_, "-apply-settings", foreign});
    return r.ok() ? std::to_string(*r) : r.error().Message();
  });
  EXPECT_EQ(status, "1");
  EXPECT_EQ(test::ReadFile(machine_), before);
}

// What the install card does for a standard user: -install-service through the administrator
// prompt. The machine then keeps the identity and password that user has been giving out,
// read as that user; root's own per-user settings are neither read nor made.
TEST_F(InstallService, ThroughThePromptTheMachineKeepsTheRequestingUsersIdentity) {
  policy("qmtest approve\n");
  auto mine = run({"-show-identity"}, true);  // makes the user's own settings, as the user
  ASSERT_EQ(mine.status, 0) << mine.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mine.out, m, std::regex("ID: +([0-9A-Z]{20})\nPassword: (.+)\n"))) << mine.out;
  const std::string id = m[1], password = m[2];

  std::string status = test::AsUser(*user_, [&] {
    auto r = platform::elevateRun(program_, {"-install-service"});
    return r.ok() ? std::to_string(*r) : r.error().Message();
  });
  ASSERT_EQ(status, "0");
  auto machine = config::LoadScoped(machine_, true);
  ASSERT_TRUE(machine.config);
  EXPECT_EQ(machine.config->Identity().ID(), id);
  EXPECT_EQ(machine.config->Password(), password);
  auto root = platform::LookupUser(0);
  ASSERT_TRUE(root.ok());
  EXPECT_FALSE(fs::exists(root->home + "/.config/quillomar/config.json"));
}

// A root step takes whom it acts for from the process that asked for it, never from variables
// alone: started from a root shell that kept a user's environment (su without -), naming that
// user, it acts for root as any root step run by root; started for a user whose asking program
// has gone before it began, it acts for nobody and makes no one's identity the computer's.
TEST_F(InstallService, TheMachineTakesRootsIdentityFromAKeptEnvironmentAndNobodysWhenTheAskerHasGone) {
  auto mine = run({"-show-identity"}, true);  // the user's own settings, as the user
  ASSERT_EQ(mine.status, 0) << mine.err;
  auto roots = run({"-show-identity", "-config", *config::DefaultPath()});  // root's own
  ASSERT_EQ(roots.status, 0) << roots.err;
  auto idOf = [](const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("ID: +([0-9A-Z]{20})\n")) ? std::string(m[1]) : out;
  };
  const std::string theirs = std::to_string(user_->uid);
  for (const char* variable : {platform::kElevationRequesterVariable, platform::kPkexecRequesterVariable}) {
    SCOPED_TRACE(variable);
    auto r = test::RunProgram({program_, "-install-service"}, {{variable, theirs}}, "", 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto machine = config::LoadScoped(machine_, true);
    ASSERT_TRUE(machine.config);
    EXPECT_EQ(machine.config->Identity().ID(), idOf(roots.out));
    EXPECT_NE(machine.config->Identity().ID(), idOf(mine.out));
    machine.config.reset();
    ASSERT_EQ(run({"-uninstall-service"}).status, 0);
    fs::remove(machine_);

    auto gone = test::RunOrphaned({program_, "-install-service"}, {{variable, theirs}});
    if (!gone.adopted) continue;  // a process above this test took it in: no asker has gone
    EXPECT_EQ(gone.err, "error: no user's ID and password were made this computer's, because it could not be confirmed "
                        "which user asked for this step\n");
    EXPECT_FALSE(fs::exists(machine_));
    EXPECT_EQ(service::Installed().value_or(true), false);
  }
}

// Read as the user, a per-user file that leads to one the user may not read is not copied.
TEST_F(InstallService, ThroughThePromptNothingTheUserCannotReadIsCopied) {
  policy("qmtest approve\n");
  auto rootsOwn = config::LoadScoped(*config::DefaultPath(), false);  // root's, in a folder of root's alone
  ASSERT_TRUE(rootsOwn.config);
  std::string dir = root_ + "/home/" + user_->name + "/.config/quillomar";
  fs::create_directories(dir);
  for (std::string d = dir; d != root_ + "/home/" + user_->name; d = fs::path(d).parent_path()) {
    ASSERT_EQ(chown(d.c_str(), user_->uid, user_->gid), 0);
  }
  fs::create_symlink(rootsOwn.config->Path(), dir + "/config.json");

  std::string status = test::AsUser(*user_, [&] {
    auto r = platform::elevateRun(program_, {"-install-service"});
    return r.ok() ? std::to_string(*r) : r.error().Message();
  });
  EXPECT_EQ(status, "1");
  EXPECT_FALSE(fs::exists(machine_));
  EXPECT_EQ(service::Installed().value_or(true), false);
}

}  // namespace
}  // namespace qm
