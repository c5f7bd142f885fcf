// polkit as the administrator prompt of a computer on which nothing has run as root yet: the
// elevation itself, and the installer and uninstaller windows of the real program driven as the
// test's standard user on an Xvfb display of the test's own, with a real pkexec, polkitd and
// system message bus, and no service manager until a root step starts one.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/setup_cli.h"
#include "config/config.h"
#include "config/paths.h"
#include "e2e/polkit/polkit_root.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/shell.h"
#include "service/control.h"
#include "support/settings_file.h"
#include "support/window_driver.h"
#include "support/xserver.h"

namespace qm::test {

// Before main and any thread: this binary's mounts are its own, so what its tests mount over
// the system's folders is seen by nothing else.
const bool kOwnMounts = [] {
  if (geteuid() != 0) return false;
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

}  // namespace qm::test

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::ReadFile;

constexpr const char* kStartMenu = "Add Quillomar to the Start menu";
constexpr const char* kReach = "Keep this computer reachable when signed out (Recommended)";
constexpr const char* kOpenAfter = "Open Quillomar when it has installed";
constexpr const char* kEntry = "/usr/share/applications/Quillomar.desktop";
constexpr const char* kInstalled = "/opt/Quillomar/quillomar";

class PolkitPrompt : public test::PolkitRoot {
 protected:
  // A step that writes who it runs as, its arguments and its environment, and ends with 7.
  std::vector<std::string> step() const {
    return {"-c", "{ id -u; printf '[%s]\\n' \"$@\"; env; } > \"$0\"; exit 7", out(), "two words", "", "a\"b",
            "tail\\"};
  }
  std::string out() const { return base_ + "/out"; }

  // `fn` as the test account, with a caller's environment that must not reach the step.
  std::string asUser(const std::function<std::string()>& fn, const std::string& path = "") {
    return test::AsUser(*user_, [&] {
      setenv("CALLER_ONLY", "1", 1);
      setenv(platform::kRootVariable, base_.c_str(), 1);
      if (!path.empty()) setenv("PATH", path.c_str(), 1);
      return fn();
    });
  }
  std::string runAsUser(const std::string& program, const std::string& path = "") {
    return asUser([&] {
      auto r = platform::elevateRun(program, step());
      return r.ok() ? "status " + std::to_string(*r) : r.error().Message();
    }, path);
  }
};

TEST_F(PolkitPrompt, AnApprovedStepRunsAsRootWithItsArgumentsAndNothingOfTheCallersEnvironment) {
  prompt(true);
  EXPECT_EQ(runAsUser("/bin/sh"), "status 7");
  std::string o = ReadFile(out());
  EXPECT_EQ(o.rfind("0\n[two words]\n[]\n[a\"b]\n[tail\\]\n", 0), 0u) << o;
  EXPECT_NE(o.find(std::string(platform::kPkexecRequesterVariable) + "=" + std::to_string(user_->uid) + "\n"),
            std::string::npos) << o;
  EXPECT_EQ(o.find("CALLER_ONLY"), std::string::npos) << o;
  EXPECT_EQ(o.find(platform::kRootVariable), std::string::npos) << o;

  // A held copy travels as itself: what runs is what was held, not what the path holds now.
  const std::string program = base_ + "/held-sh";
  fs::copy_file("/bin/sh", program);
  auto held = platform::holdFile(program);
  ASSERT_TRUE(held.ok());
  fs::remove(program);
  fs::copy_file("/bin/false", program);
  fs::remove(out());
  EXPECT_EQ(runAsUser((*held)->Path()), "status 7");
  EXPECT_EQ(ReadFile(out()).rfind("0\n[two words]", 0), 0u);
}

TEST_F(PolkitPrompt, ADeclinedPromptAndAComputerWithoutAPromptRunNothing) {
  prompt(false);
  EXPECT_EQ(runAsUser("/bin/sh"), platform::kPromptDeclined);
  // Not waited for, the refusal is the system's own failure.
  auto args = step();
  EXPECT_EQ(asUser([&] { return platform::elevateStart("/bin/sh", args).Message(); }),
            platform::kPromptDeclined);
  // Without pkexec on the path either.
  fs::create_directories(base_ + "/bin");
  const std::string none = "no administrator prompt is available \u2014 install the pkexec package";
  EXPECT_EQ(runAsUser("/bin/sh", base_ + "/bin"), none);
  EXPECT_EQ(asUser([&] { return platform::elevateStart("/bin/sh", args).Message(); }, base_ + "/bin"), none);
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_FALSE(managerRuns());
}

// The installer and uninstaller windows as the test account.
class PolkitWindows : public PolkitPrompt {
 protected:
  void SetUp() override {
    PolkitPrompt::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    dump_ = home_ + "/tree.json";
    drv_.emplace(x_.display(), dump_);
  }

  test::Child start(const std::vector<std::string>& args = {}, const std::string& path = "") {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                  "--regid=" + std::to_string(user_->gid), "--clear-groups", "--", portable_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{{"DISPLAY", x_.display()}, {"HOME", home_}, {"QUILLOMAR_LAYOUT_DUMP", dump_}};
    if (!path.empty()) env["PATH"] = path;
    return test::Child(argv, env, windowLog());
  }
  std::string windowLog() const { return base_ + "/window.log"; }
  std::string log() const {
    return ReadFile(windowLog()) + "\nsetup.log: " + ReadFile("/var/lib/quillomar/setup.log") + "\ntree: " +
           ReadFile(dump_);
  }
  bool click(unsigned long win, const std::string& text, const std::string& kind) {
    if (!drv_->WaitShows(text, kind)) {
      ADD_FAILURE() << "no " << kind << " " << text << "\n" << log();
      return false;
    }
    return drv_->Click(win, text, kind);
  }
  bool shownAs(const std::string& text, const std::string& kind, const std::string& role) {
    return Eventually([&] {
      auto n = drv_->Find(text, kind);
      return n && n->role == role;
    });
  }
  // The device ID of the test account's own settings, read as that account.
  std::string userID() {
    const std::string path = home_ + "/.config/quillomar/config.json";
    return test::AsUser(*user_, [&] {
      setenv("HOME", home_.c_str(), 1);
      config::Loaded l = config::LoadScoped(path, false);
      return l.config ? identity::FormatID(l.config->Identity().ID()) : "(unreadable: " + l.error.Message() + ")";
    });
  }

  test::Xvfb x_{1280, 900};
  std::string dump_;
  std::optional<test::WindowDriver> drv_;
};

TEST_F(PolkitWindows, AStandardUserInstallsWithTheServiceThroughPkexecAndRemovesTheProgramTheSameWay) {
  prompt(true);
  ASSERT_FALSE(managerRuns());
  test::Child window = start();
  const unsigned long win = drv_->WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Install Quillomar")) << log();
  EXPECT_TRUE(shownAs(kReach, "checkbox", "checked"));
  ASSERT_TRUE(click(win, kOpenAfter, "checkbox"));
  ASSERT_TRUE(shownAs(kOpenAfter, "checkbox", "unchecked"));
  ASSERT_TRUE(click(win, "Install", "button"));
  ASSERT_TRUE(drv_->WaitShows("Quillomar is installed", "text", std::chrono::seconds(90))) << log();

  // Installed by the root step pkexec ran, which started the service manager, and the service.
  EXPECT_EQ(ReadFile(kInstalled), ReadFile(portable_));
  EXPECT_TRUE(fs::exists(kEntry));
  EXPECT_TRUE(managerRuns());
  EXPECT_TRUE(service::Installed().value_or(false));
  EXPECT_TRUE(Eventually([] { return service::Running().value_or(false); }));
  // The computer keeps the identity of the user who asked: their settings, made as them.
  const app::MachineIdentity ident = app::machineIdentity();
  ASSERT_TRUE(ident.available) << log();
  EXPECT_EQ(userID(), ident.id);
  struct stat st{};
  ASSERT_EQ(stat((home_ + "/.config/quillomar/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user_->uid);
  EXPECT_TRUE(drv_->WaitShows(ident.id)) << log();
  ASSERT_TRUE(click(win, "Close", "button"));
  EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();

  // The service manager stops, as a restart of a computer without systemd stops it: pkexec is
  // the prompt again.
  {
    auto m = platform::ServiceManager::Connect(platform::kManagerAllAccess, false);
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE((*m)->Shutdown());
  }
  ASSERT_TRUE(Eventually([] { return !managerRuns(); }));
  test::Child remover = start({"-uninstall"});
  const unsigned long rwin = drv_->WaitWindow("Remove Quillomar");
  ASSERT_NE(rwin, 0u) << log();
  ASSERT_TRUE(click(rwin, "Remove", "button"));
  ASSERT_TRUE(drv_->WaitShows("Quillomar has been removed", "text", std::chrono::seconds(90))) << log();
  ASSERT_TRUE(click(rwin, "Close", "button"));
  EXPECT_EQ(remover.Wait(std::chrono::seconds(15)), 0) << log();
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_FALSE(fs::exists(kEntry));
  // The service is gone, and with the program its manager, which nothing starts again.
  EXPECT_TRUE(Eventually([] { return !service::Installed().value_or(true); }, std::chrono::seconds(30)))
      << ReadFile("/var/log/service-manager.log");
  EXPECT_TRUE(Eventually([] { return !managerRuns(); }, std::chrono::seconds(30)))
      << ReadFile("/var/log/service-manager.log");
  EXPECT_FALSE(fs::exists("/etc/systemd/system/quillomar-service-manager.service"));
}

TEST_F(PolkitWindows, ADeclinedPromptOrNoPromptAtAllKeepsEveryChoiceAndInstallsNothing) {
  fs::create_directories(base_ + "/bin");
  struct Case {
    const char* name;
    std::string path;  // the window's search path; empty: the test's, which has pkexec
    std::string shown;
  } cases[] = {
      {"declined", "", "The administrator prompt was declined."},
      {"no pkexec", base_ + "/bin",
       "No administrator prompt is available \u2014 install the pkexec package, or run sudo " + portable_ +
           " -install -with-service -no-start-menu -dir /opt/Quillomar in a terminal."},
  };
  prompt(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Child window = start({}, c.path);
    const unsigned long win = drv_->WaitWindow("Quillomar Setup");
    ASSERT_NE(win, 0u) << log();
    ASSERT_TRUE(click(win, kStartMenu, "checkbox"));
    ASSERT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));
    ASSERT_TRUE(click(win, "Install", "button"));
    ASSERT_TRUE(drv_->WaitShows(c.shown, "text", std::chrono::seconds(60))) << log();
    EXPECT_EQ(drv_->Find(c.shown)->slot, "Bad");
    EXPECT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));
    EXPECT_TRUE(shownAs(kReach, "checkbox", "checked"));
    EXPECT_TRUE(drv_->Shows("/opt/Quillomar", "field"));
    EXPECT_TRUE(Eventually([&] {
      auto b = drv_->Find("Install", "button");
      return b && !b->disabled;
    }));
    EXPECT_FALSE(fs::exists(kInstalled));
    EXPECT_FALSE(fs::exists(kEntry));
    EXPECT_FALSE(managerRuns());
    drv_->Close(win);
    EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();
  }
}

// The main window's background-service section of a standard user's copy that is not installed
// (the installer was dismissed): it installs the service through pkexec, or, with no prompt at
// all, says what to do instead.
TEST_F(PolkitWindows, TheServiceSectionInstallsThroughPkexecOrSaysWhatToDo) {
  // Settings that name a broker that is never there: nothing leaves the machine.
  std::string made = test::AsUser(*user_, [&]() -> std::string {
    setenv("HOME", home_.c_str(), 1);
    auto path = config::DefaultPath();
    if (!path.ok()) return path.error().Message();
    std::string made = test::WriteLocalSettings(*path, "tcp://127.0.0.1:1");
    test::WriteFile(fs::path(*path).parent_path().string() + "/no-setup", "");  // the installer was dismissed
    return made;
  });
  ASSERT_EQ(made, "");
  const std::string install = "Install background service\xE2\x80\xA6";
  fs::create_directories(base_ + "/bin");
  struct Case {
    const char* name;
    std::string path;  // the window's search path; empty: the test's, which has pkexec
    std::string shown;
  } cases[] = {
      {"no pkexec", base_ + "/bin",
       "No administrator prompt is available \u2014 install the pkexec package, or run sudo " + portable_ +
           " -install-service in a terminal."},
      {"approved", "", "Background service installed. Restart Quillomar to begin using it."},
  };
  prompt(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Child window = start({}, c.path);
    const unsigned long win = drv_->WaitWindow("Quillomar");
    ASSERT_NE(win, 0u) << log();
    ASSERT_TRUE(click(win, "", "profile"));
    ASSERT_TRUE(click(win, install, "button"));
    ASSERT_TRUE(drv_->WaitShows(c.shown, "text", std::chrono::seconds(60))) << log();
    drv_->Close(win);
    EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();
  }
  EXPECT_TRUE(managerRuns());
  EXPECT_TRUE(service::Running().value_or(false));
}

}  // namespace
}  // namespace qm
