// The installed copy updating itself as the real program does it: under a platform root of each
// test's own, with the service manager's root process (which also answers the administrator
// prompt), a local HTTPS web site that announces a release signed with a key of the test's own,
// and, as that release's installer, a test build of the program itself that reports a newer
// version. Run in this process as root, and in a program of its own as a real standard user.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "app/step_outcome.h"
#include "app/update_cli.h"
#include "app/version.h"
#include "config/paths.h"
#include "core/app.h"
#include "e2e/update/one_update.h"
#include "platform/folders.h"
#include "platform/system/registry.h"
#include "release/publish.h"
#include "service/control.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/fake_web.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/service_root.h"
#include "support/settings_file.h"
#include "support/testuser.h"
#include "support/window_driver.h"
#include "support/xserver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ReadFile;

const std::string kNext = QUILLOMAR_NEXT_VERSION;
const std::string kDownloading = "Downloading the new version\xE2\x80\xA6";

// The link a process's executable reads as ("... (deleted)" once its file is gone).
std::string exeOf(pid_t pid) {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}
// The processes whose command line is exactly `args` after the program's name.
std::vector<pid_t> processesRunning(const std::vector<std::string>& args) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    std::vector<std::string> parts;
    for (size_t at = 0; at < cmd.size();) {
      size_t end = cmd.find('\0', at);
      if (end == std::string::npos) end = cmd.size();
      parts.push_back(cmd.substr(at, end - at));
      at = end + 1;
    }
    if (parts.size() == args.size() + 1 && std::equal(args.begin(), args.end(), parts.begin() + 1)) {
      out.push_back(pid_t(std::stoi(name)));
    }
  }
  return out;
}

class SelfUpdate : public test::ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The program starts as a portable copy that installs itself, as a user's would.
    portable_ = movePortable();
    fs::remove(root_ + "/opt/Quillomar");
    paths_ = *setup::DefaultPaths();
    auto r = test::RunProgram({portable_ + "/quillomar", "-install"}, {}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    old_ = ReadFile(paths_.Exe());

    // The release: the newer build as its installer.
    ASSERT_TRUE(site_.ok());
    key_ = *release::NewKeyPair();
    installer_ = root_ + "/dist/Quillomar-" + kNext;
    fs::create_directories(fs::path(installer_).parent_path());
    fs::copy_file(test::BuiltProgram("quillomar-test-next"), installer_);
    publish(installer_);
    // Where the test user can read it too.
    ca_ = root_ + "/site-ca.pem";
    fs::copy_file(site_.CAFile(), ca_);
    chmod(ca_.c_str(), 0644);
  }
  void TearDown() override {
    for (pid_t p : started_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    ServiceRootTest::TearDown();
  }

  // Announces the file as the release's installer (served from `served`, by default itself).
  void publish(const std::string& file, const std::string& served = "") {
    manifest_ = *release::ManifestFor(file, kNext, WallTime(std::chrono::seconds(1760000000)), "Faster.");
    site_.Put("/releases/latest.json", *release::SignNotice(key_.Seed, manifest_));
    site_.PutFile("/releases/" + manifest_.File, served.empty() ? file : served);
  }
  core::AppOptions::WebSite web() const { return {site_.URL(), ca_, key_.Public}; }
  // The App of the installed copy's window, with the test's web site and key.
  std::unique_ptr<core::App> newApp() {
    auto a = test::UpdateApp(web());
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? std::move(*a) : nullptr;
  }
  // One update in this process; its steps go to `steps`, and `ended` tells that it would have
  // ended the process.
  Error update(std::vector<std::string>& steps, bool& ended, std::function<void(const std::string&)> beforeRun = {},
               const Context& ctx = Context::Background(), std::function<void(const std::string&)> onStep = {}) {
    return test::OneUpdate(web(), paths_, steps, ended, std::move(beforeRun), ctx, std::move(onStep));
  }
  std::string updates(const std::string& home = "") {
    return (home.empty() ? *platform::LocalAppData() : home) + "/Quillomar/updates";
  }
  std::string registered() {
    auto key = platform::RegKey::Open(paths_.RegRoot, paths_.RegPath);
    return key.ok() ? (*key)->GetString("DisplayVersion").value_or("(none)") : "(no key)";
  }
  // The download's steps: the start, then each whole percent from 0 to 100 once.
  static std::vector<std::string> downloading() {
    std::vector<std::string> s{kDownloading};
    for (int p = 0; p <= 100; p++) s.push_back(kDownloading + " " + std::to_string(p) + "%");
    return s;
  }

  test::FakeWebSite site_;
  release::KeyPair key_;
  release::Manifest manifest_;
  std::string portable_, installer_, old_, ca_;
  setup::Paths paths_;
  std::vector<pid_t> started_;
};

// Only the suite's builds of the program take an account service, a web site, CAs and a release
// key from the environment, and only the next one reports another version: the product's file
// holds none of those names.
TEST(TestBuilds, OnlyTheSuitesBuildsReadTheTestWebSite) {
  const char* names[] = {"QUILLOMAR_TEST_WEB_URL", "QUILLOMAR_TEST_WEB_CA", "QUILLOMAR_TEST_RELEASE_KEY",
                         "QUILLOMAR_TEST_ACCOUNT_URL", "QUILLOMAR_TEST_ACCOUNT_CA"};
  struct Case {
    const char* program;
    bool seams;
    std::string version;
  } cases[] = {
      {"quillomar", false, app::programVersion()},
      {"quillomar-test", true, app::programVersion()},
      {"quillomar-test-next", true, kNext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string bytes = ReadFile(test::BuiltProgram(c.program));
    ASSERT_FALSE(bytes.empty());
    for (const char* n : names) EXPECT_EQ(bytes.find(n) != std::string::npos, c.seams) << n;
    EXPECT_EQ(test::RunProgram({test::BuiltProgram(c.program), "-version"}).out, "quillomar " + c.version + "\n");
  }
  EXPECT_NE(kNext, app::programVersion());
}

TEST_F(SelfUpdate, OnlyTheInstalledCopyHasAnUpdateFunction) {
  auto a = newApp();
  ASSERT_TRUE(a);
  EXPECT_TRUE(app::updater(*a, paths_.Exe()));
  EXPECT_FALSE(app::updater(*a, portable_ + "/quillomar"));
  EXPECT_FALSE(app::updater(*a, ""));
  a->Close();
}

TEST_F(SelfUpdate, AsRootTheNewVersionIsInstalledInPlaceStartedAndTheServiceRunsIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the new version, once its starter is gone, is ours to end
  test::Xvfb x;
  ASSERT_TRUE(x.ok());
  setenv("DISPLAY", x.display().c_str(), 1);
  auto r = test::RunProgram({paths_.Exe(), "-install-service"}, {}, "", 60s);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(service::Running().value_or(false));
  // Leftovers of an earlier update go before the download.
  fs::create_directories(updates() + "/older");
  test::WriteFile(updates() + "/Quillomar-0.0.9", "an old installer");

  std::vector<std::string> steps;
  bool ended = false;
  Error e = update(steps, ended);
  unsetenv("DISPLAY");
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(ended);
  std::vector<std::string> want = downloading();
  want.push_back("Installing\xE2\x80\xA6");
  want.push_back("Starting the new version\xE2\x80\xA6");
  EXPECT_EQ(steps, want);
  EXPECT_EQ(test::ListTree(updates()), std::vector<std::string>{manifest_.File});
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(installer_));
  EXPECT_EQ(registered(), kNext);
  EXPECT_EQ(test::RunProgram({paths_.Exe(), "-version"}).out, "quillomar " + kNext + "\n");

  // The new version's window opens, from the installed file.
  test::WindowDriver driver(x.display(), root_ + "/tree.json");
  unsigned long win = driver.WaitWindow("Quillomar", 60s);
  ASSERT_NE(win, 0u);
  const pid_t pid = driver.WindowPID(win);
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  EXPECT_EQ(exeOf(pid), paths_.Exe());
  // The service was running: it runs again, from the new file.
  EXPECT_TRUE(service::Running().value_or(false));
  // (Other suites on this machine may run services too: only this root's file counts.)
  EXPECT_TRUE(test::Eventually([&] {
    for (pid_t p : processesRunning({"-service"})) {
      if (exeOf(p) == paths_.Exe()) return true;
    }
    return false;
  }, 30s)) << "no service process runs " << paths_.Exe();
  // And so does the service manager, handed over to the new file in its own process.
  EXPECT_TRUE(test::Eventually([&] { return platform::ServiceManagerRuns(paths_.Exe()).value_or(false); }, 30s))
      << ReadFile(root_ + "/var/log/service-manager.log");
}

// A notice or a download that cannot be trusted stops the update before anything runs: the
// failure is the check's own, and nothing of the download stays.
TEST_F(SelfUpdate, ANoticeOrDownloadThatFailsItsCheckInstallsNothingAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void()> serve;
    Error want;  // the failure it must be (through any wrapping); none: any failure
  } cases[] = {
      {"the same size, another digest",
       [&] {
         const std::string other = root_ + "/dist/other";
         std::string bytes = ReadFile(installer_);
         bytes[bytes.size() / 2] ^= 0x5a;
         test::WriteFile(other, bytes);
         publish(installer_, other);
       },
       release::ErrMismatch},
      {"a notice signed with another key",
       [&] {
         publish(installer_);
         auto stranger = *release::NewKeyPair();
         site_.Put("/releases/latest.json", *release::SignNotice(stranger.Seed, manifest_));
       },
       release::ErrNotSigned},
      {"the download cut half-way",
       [&] {
         publish(installer_);
         site_.SetFault("/releases/" + manifest_.File, {.cutAfter = manifest_.Size / 2});
       },
       Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site_.ClearFaults();
    c.serve();
    std::vector<std::string> steps;
    bool ended = false;
    Error e = update(steps, ended);
    ASSERT_TRUE(e);
    if (c.want) {
      EXPECT_TRUE(e.Is(c.want)) << e.Message();
    }
    EXPECT_FALSE(ended);
    for (const std::string& s : steps) EXPECT_EQ(s.rfind(kDownloading, 0), 0u) << s;  // nothing was run
    EXPECT_EQ(test::ListTree(updates()), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(paths_.Exe()), old_);
    EXPECT_EQ(registered(), app::programVersion());
  }
}

TEST_F(SelfUpdate, AnInstallerThatFailsGivesTheSetupLogsError) {
  // Where the installer puts the new file first, a folder stands in the way.
  fs::create_directories(paths_.Exe() + ".new/in-the-way");
  std::vector<std::string> steps;
  bool ended = false;
  Error e = update(steps, ended);
  ASSERT_TRUE(e);
  const std::string cause = app::setupError().Message();
  EXPECT_NE(cause.find(paths_.Exe() + ".new"), std::string::npos) << cause;
  EXPECT_EQ(e.Message(), "the new version could not be installed: " + cause);
  EXPECT_FALSE(ended);
  EXPECT_EQ(steps.back(), "Installing\xE2\x80\xA6");
  EXPECT_EQ(ReadFile(paths_.Exe()), old_);
}

// The window closing once the installer has started: the update ends at once, the installer
// finishes by itself, and nothing is started after it.
TEST_F(SelfUpdate, ClosedWhileTheInstallerRunsItFinishesByItselfAndNothingIsStarted) {
  Context ctx = Context::Background().WithCancel();
  std::vector<std::string> steps;
  bool ended = false;
  Error e = update(steps, ended, {}, ctx, [&](const std::string& s) {
    if (s == "Installing\xE2\x80\xA6") ctx.Cancel();
  });
  EXPECT_EQ(e, ErrCanceled) << e.Message();
  EXPECT_FALSE(ended);
  EXPECT_EQ(steps.back(), "Installing\xE2\x80\xA6");
  EXPECT_TRUE(test::Eventually([&] { return registered() == kNext; }, 60s)) << registered();
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(installer_));
}

TEST_F(SelfUpdate, AnInstallerSwappedAfterTheCheckIsNotWhatRuns) {
  const std::string marker = root_ + "/swapped-ran";
  std::vector<std::string> steps;
  bool ended = false;
  Error e = update(steps, ended, [&](const std::string& download) {
    test::WriteFile(download, "#!/bin/sh\ntouch " + marker + "\n");
    chmod(download.c_str(), 0755);
  });
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(installer_));
  EXPECT_EQ(registered(), kNext);
}

TEST_F(SelfUpdate, AStandardUserIsAskedForApprovalADeclineInstallsNothing) {
  policy(user_->name + " decline\n");
  // An updates folder of the user's from before, open to everyone: it is made private too.
  ASSERT_EQ(test::AsUser(*user_, [&] {
              const std::string dir = updates(*platform::LocalAppData());
              fs::create_directories(dir);
              return std::string(chmod(dir.c_str(), 0777) == 0 ? "opened" : strerror(errno));
            }),
            "opened");
  // The user's update runs in a program of its own: it starts threads, which a forked copy of
  // this process (whose threads did not come along) must not.
  auto asUser = [&] {
    auto run = test::RunProgram({"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                 "--regid=" + std::to_string(user_->gid), "--clear-groups", "--",
                                 test::BuiltProgram("self_update"), site_.URL(), ca_, key_.Public},
                                {}, "", 120s);
    if (run.status != 0) return "(status " + std::to_string(run.status) + ") " + run.out + run.err;
    return run.out.substr(0, run.out.find('\n'));
  };
  EXPECT_EQ(asUser(), "the administrator prompt was declined | Waiting for the administrator prompt\xE2\x80\xA6 | running");
  EXPECT_EQ(ReadFile(paths_.Exe()), old_);
  EXPECT_EQ(registered(), app::programVersion());
  // The user's own updates folder holds the download, private to them.
  const std::string home = root_ + "/home/" + user_->name;
  struct stat st{};
  ASSERT_EQ(stat(updates(test::AsUser(*user_, [] { return *platform::LocalAppData(); })).c_str(), &st), 0) << home;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, user_->uid);

  policy(user_->name + " approve\n");
  EXPECT_EQ(asUser(), "updated | Starting the new version\xE2\x80\xA6 | ended");
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(installer_));
  EXPECT_EQ(registered(), kNext);
}


// The installed copy's window, run by the standard user on an X display of the test's own: the
// installed copy is the suite's build that takes the test's web site.
class UpdateWindow : public SelfUpdate {
 protected:
  void SetUp() override {
    SelfUpdate::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the new version, once its starter is gone, is ours to end
    const std::string testBuild = portable_ + "/quillomar-test/quillomar";
    fs::create_directories(fs::path(testBuild).parent_path());
    fs::copy_file(test::BuiltProgram("quillomar-test"), testBuild);
    auto r = test::RunProgram({testBuild, "-install"}, {}, "", 120s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    installed_ = ReadFile(paths_.Exe());
    ASSERT_EQ(installed_, ReadFile(testBuild));
    ASSERT_TRUE(x_.ok());
    // Where the standard user may write its layout tree.
    dump_ = root_ + "/home/" + user_->name + "/tree.json";
    log_ = root_ + "/window.txt";
    d_.emplace(x_.display(), dump_);
  }

  // The window started as the standard user.
  test::Child open() {
    fs::remove(dump_);
    const std::map<std::string, std::string> env = {
        {"DISPLAY", x_.display()},
        {platform::kRootVariable, root_},
        {"QUILLOMAR_LAYOUT_DUMP", dump_},
        {"QUILLOMAR_TEST_WEB_URL", site_.URL()},
        {"QUILLOMAR_TEST_WEB_CA", ca_},
        {"QUILLOMAR_TEST_RELEASE_KEY", key_.Public}};
    return test::Child({"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                        "--regid=" + std::to_string(user_->gid), "--clear-groups", "--", paths_.Exe()},
                       env, log_);
  }
  // What the window wrote: its output, and the log beside its settings.
  std::string said() {
    std::string out = ReadFile(log_);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "quillomar.log") out += "\n" + it->path().string() + ":\n" + ReadFile(it->path());
    }
    out += "\nshown:";
    for (const auto& n : d_->Tree()) {
      if (n.kind != "fill") out += " " + n.kind + "(" + n.text + "," + n.slot + "," + std::to_string(n.x) + "," + std::to_string(n.y) + ")";
    }
    return out;
  }
  // The dot over the gear's upper right corner, once the check at start has found the release.
  bool dotOnGear() {
    std::optional<test::ShownNode> gear;
    for (const auto& n : d_->Tree()) {
      if (n.kind == "icon" && n.text == "gear") gear = n;
    }
    if (!gear) return false;
    for (const auto& n : d_->Tree()) {
      if (n.kind == "dot" && n.slot == "Accent" && n.y < gear->y && n.x > gear->x) return true;
    }
    return false;
  }
  // Waits for the window, opens About once the release is known and presses "Update now".
  unsigned long startUpdate() {
    unsigned long win = d_->WaitWindow("Quillomar", 60s);
    EXPECT_NE(win, 0u) << said();
    if (!win) return 0;
    EXPECT_TRUE(test::Eventually([&] { return dotOnGear(); }, 30s)) << said();
    EXPECT_TRUE(d_->Click(win, "", "profile"));
    EXPECT_TRUE(d_->WaitShows("Quillomar " + kNext + " is available")) << said();
    EXPECT_TRUE(d_->Click(win, "Update now", "button"));
    return win;
  }
  // The download's progress, once it shows.
  bool downloadShows() {
    return test::Eventually([&] {
      for (const auto& n : d_->Tree()) {
        if (n.text.rfind(kDownloading + " ", 0) == 0 && n.text.back() == '%' && n.slot == "Muted") return true;
      }
      return false;
    }, 60s);
  }
  std::string userUpdates() {
    return updates(test::AsUser(*user_, [] { return *platform::LocalAppData(); }));
  }

  test::Xvfb x_;
  std::optional<test::WindowDriver> d_;
  std::string installed_, dump_, log_;
};

// The dot on the gear at start, the newer version in About, "Update now" declined at the
// prompt, then approved: the download's progress, the new version installed in place, started,
// and the old window gone with status 0.
TEST_F(UpdateWindow, TheInstalledWindowUpdatesItselfWhenTheUserApproves) {
  policy(user_->name + " decline\n");
  {
    test::Child w = open();
    unsigned long win = startUpdate();
    ASSERT_NE(win, 0u);
    ASSERT_TRUE(d_->WaitShows("The administrator prompt was declined.", "text", 120s)) << said();
    EXPECT_EQ(d_->Find("The administrator prompt was declined.")->slot, "Bad");
    EXPECT_TRUE(d_->Shows("Download from the website", "button"));
    EXPECT_EQ(ReadFile(paths_.Exe()), installed_);
    EXPECT_TRUE(w.Running());
    d_->Close(win);
    EXPECT_EQ(w.Wait(30s), 0);
  }

  policy(user_->name + " approve\n");
  site_.SetFault("/releases/" + manifest_.File, {.bytesPerSecond = std::max<int64_t>(manifest_.Size / 4, 1)});
  test::Child w = open();
  unsigned long win = startUpdate();
  ASSERT_NE(win, 0u);
  const int oldPid = d_->WindowPID(win);
  EXPECT_TRUE(downloadShows()) << said();
  EXPECT_EQ(w.Wait(180s), 0) << said();
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(installer_));
  EXPECT_EQ(registered(), kNext);
  // The new version's window, from the installed file.
  pid_t next = 0;
  ASSERT_TRUE(test::Eventually([&] {
    unsigned long nw = d_->WaitWindow("Quillomar", 5s);
    next = nw ? d_->WindowPID(nw) : 0;
    return next > 0 && next != oldPid;
  }, 60s)) << said();
  started_.push_back(next);
  EXPECT_EQ(exeOf(next), paths_.Exe());
}

// Closing the window while the download runs ends the program at once, with status 0: the
// download is abandoned and leaves nothing, and nothing is installed or started.
TEST_F(UpdateWindow, ClosingTheWindowDuringTheDownloadEndsItAtOnceAndInstallsNothing) {
  policy(user_->name + " approve\n");
  // Some 200 seconds for the whole file.
  site_.SetFault("/releases/" + manifest_.File, {.bytesPerSecond = std::max<int64_t>(manifest_.Size / 200, 1)});
  test::Child w = open();
  unsigned long win = startUpdate();
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(downloadShows()) << said();
  const auto closed = std::chrono::steady_clock::now();
  d_->Close(win);
  EXPECT_EQ(w.Wait(20s), 0) << said();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 10s);
  EXPECT_EQ(test::ListTree(userUpdates()), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(paths_.Exe()), installed_);
  EXPECT_EQ(registered(), app::programVersion());
  EXPECT_EQ(d_->WaitWindow("Quillomar", 3s), 0u);  // no window opens again
}

}  // namespace
}  // namespace qm
