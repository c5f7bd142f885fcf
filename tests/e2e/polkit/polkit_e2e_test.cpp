// polkit as the administrator prompt of a computer on which nothing has run as root yet: the
// elevation itself, and the installer and uninstaller windows of the real program driven as the
// test's standard user on an Xvfb display of the test's own, with a real pkexec, polkitd and
// system message bus, and no service manager until a root step starts one.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "app/machine_identity.h"
#include "config/config.h"
#include "config/paths.h"
#include "e2e/polkit/polkit_root.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "platform/shell.h"
#include "service/control.h"
#include "setup/setup.h"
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
constexpr const char* kInput = "Let viewers use the mouse and keyboard";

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
  // The device ID of the test account's own settings, read as that account.
  std::string userID() {
    const std::string path = home_ + "/.config/quillomar/config.json";
    return test::AsUser(*user_, [&] {
      setenv("HOME", home_.c_str(), 1);
      config::Loaded l = config::LoadScoped(path, false);
      return l.config ? identity::FormatID(l.config->Identity().ID()) : "(unreadable: " + l.error.Message() + ")";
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

// The test account's program asks for a step of the installed program and ends (SIGKILL) about
// when the prompt approves. While polkit still answers, pkexec ends with its asker and nothing
// runs. Once approved, the step runs all the same, asker or not: held back until its asker has
// gone, it acts for nobody (the asker's settings are kept, with a sentence, and no one's ID
// becomes the computer's); a moment after the approval, it acts for nobody or, where it could
// still confirm its asker, for that user. Never for root: root's own settings stay as they are.
TEST_F(PolkitPrompt, AStepWhoseAskerEndsAsThePromptApprovesActsForNobodyElse) {
  if (!test::RunOrphaned({"/bin/true"}).adopted) GTEST_SKIP() << "a process above this test takes in orphans";
  const std::string kept = "the settings of the user who asked were kept, because it could not be confirmed which user "
                           "asked for this step";
  const std::string noOnes = "no user's ID and password were made this computer's, because it could not be confirmed "
                             "which user asked for this step";
  const std::string usersOwn = home_ + "/.config/quillomar/config.json";
  const std::string rootsOwn = "/root/.config/quillomar/config.json";
  auto run = [&](std::vector<std::string> argv, bool asUser) {
    if (asUser) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                 "--regid=" + std::to_string(user_->gid), "--clear-groups", "--"});
    }
    return test::RunProgram(argv, asUser ? std::map<std::string, std::string>{{"HOME", home_}}
                                         : std::map<std::string, std::string>{});
  };
  auto idOf = [](const test::RunResult& r) {
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("ID: +([0-9A-Z]{20})\n")) ? std::string(m[1]) : r.out + r.err;
  };
  auto install = [&] {
    auto r = run({portable_, "-install", "-with-service", "-no-start-menu", "-dir", "/opt/Quillomar"}, false);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  };
  // Both accounts have settings of their own; root installs.
  const std::string roots = idOf(run({portable_, "-show-identity"}, false));
  const std::string rootsFile = ReadFile(rootsOwn);
  ASSERT_FALSE(rootsFile.empty());
  ASSERT_EQ(idOf(run({portable_, "-show-identity"}, true)).size(), 20u);
  const std::string theirs = userID();
  ASSERT_NE(identity::FormatID(roots), theirs);
  ASSERT_NO_FATAL_FAILURE(install());
  fs::create_directories("/run/qm-test");
  chmod("/run/qm-test", 0777);
  const std::string approving = "/run/qm-test/approving", started = "/run/qm-test/started", said = "/run/qm-test/said";
  const std::string real = "/opt/quillomar-held-back";

  // The process whose parent `pid` is (pkexec, or the step it became).
  auto childOf = [](pid_t pid) -> pid_t {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::smatch m;
      const std::string status = ReadFile(e.path().string() + "/status");
      if (std::regex_search(status, m, std::regex("\nPPid:\\s+([0-9]+)\n")) && std::stoi(m[1]) == pid) {
        return std::stoi(e.path().filename().string());
      }
    }
    return -1;
  };
  auto waitFor = [](const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fs::exists(file);
  };
  enum When { kWhileApproving = -2, kHeldBack = -1 };  // else: milliseconds after the approval
  // The asker: a process of the test account's that asks through the prompt, ended `when`.
  auto askAndEnd = [&](const std::vector<std::string>& args, int when) {
    for (const auto& f : {approving, started, said}) fs::remove(f);
    const std::string mark = "  polkit.spawn([\"/usr/bin/touch\", \"" + approving + "\"]);";
    if (when == kWhileApproving) {
      ASSERT_NO_FATAL_FAILURE(answer("YES", mark + "\n  polkit.spawn([\"/bin/sh\", \"-c\", \"while [ -d /proc/\" + " +
                                                "subject.pid + \" ]; do sleep 0.01; done\"]);"));
    } else {
      ASSERT_NO_FATAL_FAILURE(answer("YES", mark));
    }
    if (when == kHeldBack) {
      // The installed path holds the program back, once it runs as root, until its asker has
      // gone (the asker, ended, is no more a process once the test has reaped it).
      fs::rename(kInstalled, real);
      test::WriteFile(kInstalled, "#!/bin/sh\ntouch " + started + "\nwhile [ -d /proc/$PPID ]; do sleep 0.01; done\nexec " +
                                      real + " \"$@\" >" + said + " 2>&1\n");
      chmod(kInstalled, 0755);
    }
    std::fflush(nullptr);
    const pid_t asker = fork();
    if (asker == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user_->gid) != 0 || setuid(user_->uid) != 0) _exit(100);
      setenv("HOME", home_.c_str(), 1);
      auto r = platform::elevateRun(kInstalled, args);
      _exit(r.ok() ? *r : 101);
    }
    EXPECT_TRUE(waitFor(approving)) << ReadFile(polkitdLog(polkitdStarts_));
    if (when == kHeldBack) EXPECT_TRUE(waitFor(started));
    if (when > 0) std::this_thread::sleep_for(std::chrono::milliseconds(when));
    const pid_t step = childOf(asker);  // none: the step has ended already
    kill(asker, SIGKILL);
    int st = 0;
    waitpid(asker, &st, 0);
    // The step goes on by itself, the system's first process its parent: until it has ended.
    EXPECT_TRUE(Eventually(
        [&] {
          if (step <= 0) return true;
          const std::string stat = ReadFile("/proc/" + std::to_string(step) + "/stat");
          return stat.empty() || stat.find(") Z ") != std::string::npos;
        },
        std::chrono::seconds(60)));
    if (when == kHeldBack) {
      if (fs::exists(kInstalled)) fs::rename(real, kInstalled);
      fs::remove(real);
    }
  };
  const int kWhen[] = {kWhileApproving, kHeldBack, 0, 20, 50, 100, 200};
  auto name = [](int when) {
    return when == kWhileApproving ? std::string("while the prompt approves")
           : when == kHeldBack     ? std::string("after the approval, before the step begins")
                                   : std::to_string(when) + " ms after the approval";
  };

  // The background service, installed for the asker: with the asker's identity or nobody's.
  ASSERT_EQ(run({kInstalled, "-uninstall-service"}, false).status, 0);
  fs::remove(*config::MachinePath());
  for (int when : kWhen) {
    SCOPED_TRACE("-install-service, the asker ended " + name(when));
    ASSERT_NO_FATAL_FAILURE(askAndEnd({"-install-service"}, when));
    EXPECT_EQ(ReadFile(rootsOwn), rootsFile);
    const bool made = fs::exists(*config::MachinePath());
    if (when == kWhileApproving || when == kHeldBack) EXPECT_FALSE(made);
    if (when == kHeldBack) EXPECT_NE(ReadFile(said).find(noOnes), std::string::npos) << ReadFile(said);
    if (made) {
      config::Loaded machine = config::LoadScoped(*config::MachinePath(), true);
      ASSERT_TRUE(machine.config);
      EXPECT_EQ(identity::FormatID(machine.config->Identity().ID()), theirs);
      machine.config.reset();
      ASSERT_EQ(run({kInstalled, "-uninstall-service"}, false).status, 0);
      fs::remove(*config::MachinePath());
    } else {
      EXPECT_FALSE(service::Installed().value_or(true));
    }
  }

  // The removal with the data: root's own settings stay, and the asker's go only for the asker.
  for (int when : kWhen) {
    SCOPED_TRACE("-uninstall -quiet -remove-data, the asker ended " + name(when));
    if (!fs::exists(kInstalled)) ASSERT_NO_FATAL_FAILURE(install());
    if (!fs::exists(usersOwn)) ASSERT_EQ(idOf(run({portable_, "-show-identity"}, true)).size(), 20u);
    ASSERT_NO_FATAL_FAILURE(askAndEnd({"-uninstall", "-quiet", "-remove-data"}, when));
    EXPECT_EQ(ReadFile(rootsOwn), rootsFile);
    if (when == kWhileApproving) {
      EXPECT_TRUE(fs::exists(kInstalled));
      EXPECT_TRUE(fs::exists(usersOwn));
      continue;
    }
    // Removed, the folder goes last, once a finishing copy has deleted what was set aside.
    EXPECT_TRUE(Eventually([] { return !fs::exists("/opt/Quillomar"); }, std::chrono::seconds(60)));
    if (when == kHeldBack) {
      EXPECT_NE(ReadFile(said).find(kept), std::string::npos) << ReadFile(said);
      EXPECT_TRUE(fs::exists(usersOwn));
    }
    // Kept, the asker's settings are still theirs.
    if (fs::exists(usersOwn)) EXPECT_EQ(userID(), theirs);
  }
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

  // The program's window as the test account: the portable copy unless `program` says which,
  // with the test's search path unless `path` gives one, and `more` in its environment.
  test::Child start(const std::vector<std::string>& args = {}, const std::string& path = "",
                    const std::string& program = "", const std::map<std::string, std::string>& more = {}) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                  "--regid=" + std::to_string(user_->gid), "--clear-groups", "--",
                                  program.empty() ? portable_ : program};
    argv.insert(argv.end(), args.begin(), args.end());
    // What an earlier window left there is not this one's.
    fs::remove(dump_);
    std::map<std::string, std::string> env{{"DISPLAY", x_.display()}, {"HOME", home_}, {"QUILLOMAR_LAYOUT_DUMP", dump_}};
    if (!path.empty()) env["PATH"] = path;
    for (const auto& [k, v] : more) env[k] = v;
    return test::Child(argv, env, windowLog());
  }
  // The test account installs the program with the background service from the portable copy's
  // installer window, through pkexec (which the current rules must approve).
  void installAsUser() {
    test::Child window = start();
    const unsigned long win = drv_->WaitWindow("Quillomar Setup");
    ASSERT_NE(win, 0u) << log();
    ASSERT_TRUE(click(win, kOpenAfter, "checkbox"));
    ASSERT_TRUE(shownAs(kOpenAfter, "checkbox", "unchecked"));
    ASSERT_TRUE(click(win, "Install", "button"));
    ASSERT_TRUE(drv_->WaitShows("Quillomar is installed", "text", std::chrono::seconds(90))) << log();
    ASSERT_TRUE(click(win, "Close", "button"));
    ASSERT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();
    ASSERT_TRUE(Eventually([] { return service::Running().value_or(false); }));
  }
  // The machine-wide settings' password and input permission.
  std::pair<std::string, bool> machineSettings() {
    auto path = config::MachinePath();
    if (!path.ok()) return {"", false};
    config::Loaded l = config::LoadScoped(*path, true);
    return l.config ? std::make_pair(l.config->Password(), l.config->AllowInput()) : std::make_pair(std::string(), false);
  }
  std::string windowLog() const { return base_ + "/window.log"; }
  std::string log() const {
    return ReadFile(windowLog()) + "\nsetup.log: " + ReadFile("/var/lib/quillomar/setup.log") + "\npolkitd: " +
           ReadFile(polkitdLog(polkitdStarts_)) + "\ntree: " + ReadFile(dump_);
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
  // The first installation runs the held copy of the window's program, which no action names
  // yet: polkit's own action for pkexec, and the held copy's path.
  EXPECT_EQ(asked(), std::vector<std::string>{"org.freedesktop.policykit.exec /proc/self/fd/3"});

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

// Once the program is installed (the service manager left running, as the installation started
// it), every step of the installed program that needs the administrator goes to polkit, under
// the program's own action: the answers file of the manager is not there, so the manager has no
// answer of its own. Declined, nothing changes; approved, the step is done. The switch needs no
// administrator at all: any signed-in user may start and stop the service.
TEST_F(PolkitWindows, AfterAStandardUsersInstallationEachStepOfTheInstalledProgramAsksPolkit) {
  prompt(true);
  ASSERT_NO_FATAL_FAILURE(installAsUser());
  ASSERT_TRUE(managerRuns());
  const std::string ours = std::string(setup::kPromptActionID) + " " + kInstalled;
  size_t before = asked().size();

  test::Child window = start({}, "", kInstalled);
  const unsigned long win = drv_->WaitWindow("Quillomar");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Generate new", "button")) << log();
  const auto settings = machineSettings();
  const std::string password = settings.first;
  const bool input = settings.second;
  ASSERT_FALSE(password.empty());

  // Declined: the password and the input permission stay as they were.
  prompt(false);
  ASSERT_TRUE(click(win, "Generate new", "button"));
  ASSERT_TRUE(drv_->WaitShows("The password was not changed: the administrator prompt was declined.", "text",
                              std::chrono::seconds(60))) << log();
  ASSERT_TRUE(click(win, kInput, "checkbox"));
  ASSERT_TRUE(drv_->WaitShows("That setting was not changed: the administrator prompt was declined.", "text",
                              std::chrono::seconds(60))) << log();
  EXPECT_EQ(machineSettings(), std::make_pair(password, input));
  EXPECT_EQ(askedSince(before),
            (std::vector<std::string>{ours, ours}));

  // Approved: both are saved.
  prompt(true);
  before = asked().size();
  ASSERT_TRUE(click(win, "Generate new", "button"));
  ASSERT_TRUE(Eventually([&] { return machineSettings().first != password; }, std::chrono::seconds(60))) << log();
  ASSERT_TRUE(drv_->WaitShows(machineSettings().first, "text", std::chrono::seconds(30))) << log();
  ASSERT_TRUE(Eventually([&] { return !drv_->Shows("Saving\xE2\x80\xA6 Windows may ask for administrator approval."); },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(click(win, kInput, "checkbox"));
  EXPECT_TRUE(Eventually([&] { return machineSettings().second != input; }, std::chrono::seconds(60))) << log();
  EXPECT_EQ(askedSince(before),
            (std::vector<std::string>{ours, ours}));

  // The switch: no prompt, whatever polkit would answer.
  prompt(false);
  before = asked().size();
  ASSERT_TRUE(Eventually([&] { return !drv_->Shows("Saving\xE2\x80\xA6 Windows may ask for administrator approval."); },
                         std::chrono::seconds(60)));
  // The saved setting restarted the service: the switch is clicked once the window has seen it
  // run again (a click while it still shows the restart's off would ask for a start).
  auto steady = [&](bool on) {
    return Eventually([&] {
      auto n = drv_->Find("Allow remote access", "switch");
      return n && n->role == (on ? "on" : "off") && service::Running().value_or(!on) == on;
    }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(steady(true)) << log();
  ASSERT_TRUE(click(win, "Allow remote access", "switch"));
  EXPECT_TRUE(steady(false)) << log();
  ASSERT_TRUE(click(win, "Allow remote access", "switch"));
  EXPECT_TRUE(steady(true)) << log();
  EXPECT_EQ(asked().size(), before);
  drv_->Close(win);
  EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();

  // The uninstaller: declined, everything stays; approved, the program goes.
  test::Child remover = start({"-uninstall"}, "", kInstalled);
  const unsigned long rwin = drv_->WaitWindow("Remove Quillomar");
  ASSERT_NE(rwin, 0u) << log();
  ASSERT_TRUE(click(rwin, "Remove", "button"));
  ASSERT_TRUE(drv_->WaitShows("The administrator prompt was declined.", "text", std::chrono::seconds(60))) << log();
  EXPECT_TRUE(fs::exists(kInstalled));
  EXPECT_TRUE(service::Installed().value_or(false));
  prompt(true);
  ASSERT_TRUE(Eventually([&] {
    auto b = drv_->Find("Remove", "button");
    return b && !b->disabled;
  }));
  ASSERT_TRUE(click(rwin, "Remove", "button"));
  ASSERT_TRUE(drv_->WaitShows("Quillomar has been removed", "text", std::chrono::seconds(90))) << log();
  ASSERT_TRUE(click(rwin, "Close", "button"));
  EXPECT_EQ(remover.Wait(std::chrono::seconds(15)), 0) << log();
  EXPECT_FALSE(fs::exists(kInstalled));
  EXPECT_FALSE(fs::exists(setup::PromptActionFile()));
  const auto all = asked();
  EXPECT_EQ(std::count(all.end() - 2, all.end(), ours), 2) << all.back();
}

// Each way pkexec can end, as the uninstaller window of the installed program shows it. The
// person at the prompt is polkit's rule and, where polkit wants the administrator's password,
// an agent of the test's own that sees the prompt and closes it (or no agent at all).
TEST_F(PolkitWindows, EachEndOfThePromptShowsItsOwnText) {
  prompt(true);
  ASSERT_NO_FATAL_FAILURE(installAsUser());
  const std::string notShown = "The administrator prompt could not be shown (";
  const std::string sudo = "); run sudo " + std::string(kInstalled) + " -uninstall -quiet in a terminal instead.";
  const std::string agentSaid = base_ + "/agent.out";
  struct Row {
    const char* name;
    std::function<void()> before;
    std::map<std::string, std::string> env;
    bool agent;
    std::string shown;
  } rows[] = {
      {"dismissed", [&] { answer("AUTH_ADMIN"); }, {}, true, "The administrator prompt was declined."},
      {"not authorised", [&] { answer("NO"); }, {}, false, "The administrator prompt was declined."},
      {"no agent", [&] { answer("AUTH_ADMIN"); }, {}, false,
       notShown + "no authentication agent runs in this session" + sudo},
      {"an approved step that ends with 127",
       [&] {
         answer("YES");
         // What the installed path runs from now on (the window runs from what it was).
         const std::string next = std::string(kInstalled) + ".next";
         test::WriteFile(next, "#!/bin/sh\nexit 127\n");
         chmod(next.c_str(), 0755);
         fs::rename(next, kInstalled);
       },
       {}, false, "It did not complete."},
      {"no authority", [&] { noAuthority(); }, {}, false, notShown + "polkit does not answer on the system bus" + sudo},
      {"an asker whose SHELL is no shell and whose LANG has \"..\"",
       [&] {
         ASSERT_NO_FATAL_FAILURE(restartBus());
         answer("YES");
       },
       {{"SHELL", "/not/a/shell"}, {"LANG", "../../x"}}, false, "Quillomar has been removed"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::Child remover = start({"-uninstall"}, "", kInstalled, row.env);
    const unsigned long rwin = drv_->WaitWindow("Remove Quillomar");
    ASSERT_NE(rwin, 0u) << log();
    ASSERT_TRUE(drv_->WaitShows("Remove", "button")) << log();
    ASSERT_NO_FATAL_FAILURE(row.before());
    test::Child agent;
    if (row.agent) {
      agent = test::Child({"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                           "--regid=" + std::to_string(user_->gid), "--clear-groups", "--",
                           test::BuiltProgram("polkit_test_agent"), std::to_string(remover.pid())},
                          {}, agentSaid);
      ASSERT_TRUE(Eventually([&] { return ReadFile(agentSaid) == "ready\n"; })) << ReadFile(agentSaid);
    }
    ASSERT_TRUE(click(rwin, "Remove", "button"));
    ASSERT_TRUE(drv_->WaitShows(row.shown, "text", std::chrono::seconds(60))) << log() << "\nagent: " << ReadFile(agentSaid);
    if (row.shown.back() == '.') EXPECT_EQ(drv_->Find(row.shown)->slot, "Bad");
    std::printf("[ the window said ] %s: %s\n", row.name, row.shown.c_str());
    drv_->Close(rwin);
    EXPECT_EQ(remover.Wait(std::chrono::seconds(15)), 0) << log();
    if (row.agent) {
      // The prompt the person saw names Quillomar, with its message and icon.
      EXPECT_EQ(ReadFile(agentSaid), "ready\n" + std::string(setup::kPromptActionID) + "|" + setup::kPromptMessage + "|quillomar\n");
    }
    if (row.shown == "It did not complete.") fs::copy_file(portable_, kInstalled, fs::copy_options::overwrite_existing);
    if (row.shown.back() == '.') {
      EXPECT_TRUE(fs::exists(kInstalled));
      EXPECT_TRUE(service::Installed().value_or(false));
    }
  }
  EXPECT_FALSE(fs::exists(kInstalled));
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

