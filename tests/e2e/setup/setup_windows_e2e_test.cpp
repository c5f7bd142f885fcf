// The installer and uninstaller windows of the real program, driven as a person would on an Xvfb
// display of the test's own: the program runs as a real standard user (the test account), the
// service manager's root process answers its administrator prompts, and xdotool moves the
// pointer, clicks and types; what the windows show is read from the layout tree they write.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

// Ahead of the drivers, whose X11 headers define None.
#include "ui/setup/wizard.h"
#include "app/machine_identity.h"
#include "app/setup_lock.h"
#include "config/config.h"
#include "e2e/setup/program_setup.h"
#include "e2e/ui/driver.h"
#include "support/window_driver.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::Eventually;
using test::names;
using test::ReadFile;

constexpr const char* kBrowse = "Browse\xE2\x80\xA6";
constexpr const char* kOpenAfter = "Open Quillomar when it has installed";
constexpr const char* kStartMenu = "Add Quillomar to the Start menu";
constexpr const char* kReach = "Keep this computer reachable when signed out (Recommended)";

class SetupWindows : public test::ProgramSetup {
 protected:
  void SetUp() override {
    ProgramSetup::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    home_ = root_ + "/home/" + user_->name;
    dump_ = home_ + "/tree.json";
    ui_.emplace(x_, dump_);
    drv_.emplace(x_.display(), dump_);
    policy(user_->name + " approve\n");
  }
  void TearDown() override {
    for (pid_t p : others_) {
      if (p > 0 && !test::ProcessEnded(p)) kill(p, SIGKILL);
    }
    ProgramSetup::TearDown();
  }

  // `program` with `args` as the standard user (or root), on the test's display. A root window
  // writes its layout tree only into a folder that is root's alone: `dump` then.
  test::Child start(const std::string& program, const std::vector<std::string>& args = {}, bool asRoot = false,
                    const std::string& timeScale = "0.05", const std::string& dump = "") {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                  "--regid=" + std::to_string(user_->gid), "--clear-groups", "--", program};
    if (asRoot) argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Child(argv,
                       {{"DISPLAY", x_.display()},
                        {"HOME", home_},
                        {platform::kRootVariable, root_},
                        {platform::kTimeScaleVariable, timeScale},
                        {"QUILLOMAR_LAYOUT_DUMP", dump.empty() ? dump_ : dump}},
                       windowLog());
  }
  std::string windowLog() const { return root_ + "/window.log"; }
  std::string log() const { return ReadFile(windowLog()) + "\ntree: " + ReadFile(dump_); }

  bool click(unsigned long win, const std::string& text, const std::string& kind) {
    if (!drv_->WaitShows(text, kind)) {
      ADD_FAILURE() << "no " << kind << " " << text << "\n" << log();
      return false;
    }
    return drv_->Click(win, text, kind);
  }
  // Waits until `kind` `text` is shown with the given role ("checked", "unchecked", ...).
  bool shownAs(const std::string& text, const std::string& kind, const std::string& role) {
    return Eventually([&] {
      auto n = drv_->Find(text, kind);
      return n && n->role == role;
    });
  }
  // Whether the window is gone from the display.
  bool gone(unsigned long win) { return drv_->Tool({"xdotool", "getwindowname", std::to_string(win)}).status != 0; }
  // The setup log made a pipe, so that a step that opens it waits there until the test reads.
  // However the test ends, the step is let go.
  struct HeldLog {
    std::string path;
    explicit HeldLog(std::string p) : path(std::move(p)) {
      fs::remove(path);
      EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    ~HeldLog() {
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    // Lets the step go on and gives what it writes until it closes its log.
    std::string read() const { return ReadFile(path); }
  };
  std::string setupLogPath() const { return fs::path(machine_).parent_path().string() + "/setup.log"; }
  std::string clipboard() { return drv_->Tool({"xclip", "-o", "-selection", "clipboard"}).out; }
  std::string mono(const std::string& text) {
    auto n = ui_->node(text);
    return n.is_null() ? "" : n.value("font", "");
  }
  // A folder the test user can list, made by root.
  void folder(const std::string& p) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  }
  // Whether the main window's column, scrolled to its end, offers to install this copy.
  static bool installCardShows(test::WindowDriver& d, unsigned long main) {
    d.Tool({"xdotool", "mousemove", "--window", std::to_string(main), "180", "400"});
    return Eventually([&] {
      d.Tool({"xdotool", "click", "--repeat", "5", "5"});
      return d.Shows("Install Quillomar") && d.Shows("Install\xE2\x80\xA6", "button");
    });
  }
  // The executable behind a process.
  static std::string exeOf(int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
  }

  test::Xvfb x_{1280, 900};
  std::string home_, dump_;
  std::optional<test::WindowUser> ui_;
  std::optional<test::WindowDriver> drv_;
  std::vector<pid_t> others_;
};

TEST_F(SetupWindows, APortableCopyInstallsItselfFromTheWindowAndShowsHowToReachTheComputer) {
  const std::string picked = root_ + "/srv/Picked", custom = root_ + "/srv/Apps/Quillomar";
  folder(picked);
  folder(root_ + "/srv/Apps");
  test::Child window = start(portable_);
  const unsigned long win = drv_->WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Install Quillomar")) << log();
  EXPECT_NE(drv_->Tool({"xdotool", "getwindowgeometry", std::to_string(win)}).out.find("Geometry: 520x540"),
            std::string::npos);
  EXPECT_TRUE(drv_->Shows("Install on this computer"));
  EXPECT_TRUE(drv_->Shows(paths_.Dir, "field"));
  EXPECT_TRUE(shownAs(kReach, "checkbox", "checked"));

  // Browse: the toolkit's folder picker (the process's second window writes its own dump), at
  // the nearest folder that exists.
  ASSERT_TRUE(click(win, kBrowse, "button"));
  const unsigned long picker = drv_->WaitWindow("Choose where to install Quillomar");
  ASSERT_NE(picker, 0u) << log();
  test::WindowDriver pick(x_.display(), dump_ + ".2");
  ASSERT_TRUE(pick.WaitShows(root_ + "/opt", "field")) << log() << ReadFile(dump_ + ".2");
  EXPECT_TRUE(drv_->Find(kBrowse, "button")->disabled);
  EXPECT_TRUE(drv_->Find("Install", "button")->disabled);
  ASSERT_TRUE(pick.Click(picker, root_ + "/opt", "field"));
  pick.Tool({"xdotool", "key", "ctrl+a", "BackSpace"});
  pick.Tool({"xdotool", "type", "--delay", "15", picked});
  ASSERT_TRUE(pick.WaitShows(picked, "field")) << ReadFile(dump_ + ".2");
  pick.Tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(pick.WaitShows("Select folder", "button"));
  ASSERT_TRUE(pick.Click(picker, "Select folder", "button"));
  ASSERT_TRUE(drv_->WaitShows(picked + "/Quillomar", "field")) << log();
  EXPECT_FALSE(drv_->Find("Install", "button")->disabled);

  // The downloaded file moved while the window is open: the running program is what installs.
  const std::string moved = portableDir_ + "/moved-quillomar";
  ASSERT_EQ(rename(portable_.c_str(), moved.c_str()), 0);
  // The folder typed with blanks around it goes out trimmed.
  ASSERT_TRUE(ui_->fill(win, 0, "  " + custom + "  "));
  ASSERT_TRUE(click(win, kOpenAfter, "checkbox"));
  ASSERT_TRUE(shownAs(kOpenAfter, "checkbox", "unchecked"));
  ASSERT_TRUE(click(win, "Install", "button"));
  ASSERT_TRUE(drv_->WaitShows("Quillomar is installed", "text", std::chrono::seconds(90))) << log();
  EXPECT_EQ(value("InstallLocation"), custom);
  EXPECT_TRUE(ReadFile(custom + "/quillomar") == ReadFile(moved));  // the program, byte for byte
  EXPECT_TRUE(service::Installed().value_or(false));
  EXPECT_TRUE(drv_->Shows("Version 0.2.7."));

  // The ID and the password as the service has them; the password masked, one bullet a byte.
  const app::MachineIdentity ident = app::machineIdentity();
  ASSERT_TRUE(ident.available);
  ASSERT_FALSE(ident.password.empty());
  std::string bullets;
  for (size_t i = 0; i < ident.password.size(); i++) bullets += "\xE2\x80\xA2";
  ASSERT_TRUE(drv_->WaitShows(ident.id)) << log();
  EXPECT_TRUE(drv_->Shows(bullets));
  EXPECT_FALSE(drv_->Shows(ident.password));
  EXPECT_EQ(mono(ident.id), "JetBrains Mono Normal");
  ASSERT_TRUE(click(win, "Show", "button"));
  ASSERT_TRUE(drv_->WaitShows(ident.password)) << log();
  ASSERT_TRUE(click(win, "Hide", "button"));
  ASSERT_TRUE(drv_->WaitShows(bullets)) << log();

  // Copy: the button says so, then reads Copy again by itself; the clipboard holds the value.
  auto copyButtons = [&] {
    std::vector<test::ShownNode> out;
    for (const auto& n : drv_->Tree()) {
      if (n.kind == "button" && (n.text == "Copy" || n.text == "Copied")) out.push_back(n);
    }
    return out;
  };
  ASSERT_EQ(copyButtons().size(), 2u);
  drv_->Click(win, copyButtons()[0]);  // the ID's
  ASSERT_TRUE(Eventually([&] { return copyButtons().size() == 2 && copyButtons()[0].text == "Copied"; })) << log();
  EXPECT_EQ(copyButtons()[1].text, "Copy");
  EXPECT_EQ(clipboard(), ident.id);
  EXPECT_TRUE(Eventually([&] { return copyButtons().size() == 2 && copyButtons()[0].text == "Copy"; })) << log();
  drv_->Click(win, copyButtons()[1]);  // the password's
  ASSERT_TRUE(Eventually([&] { return copyButtons().size() == 2 && copyButtons()[1].text == "Copied"; })) << log();
  EXPECT_EQ(clipboard(), ident.password);

  // Open Quillomar: the installed copy's main window, and this one goes.
  ASSERT_TRUE(click(win, "Open Quillomar", "button"));
  const unsigned long main = drv_->WaitWindow("Quillomar", std::chrono::seconds(60));
  ASSERT_NE(main, 0u) << log();
  const int mainPID = drv_->WindowPID(main);
  others_.push_back(mainPID);
  EXPECT_EQ(exeOf(mainPID), custom + "/quillomar");
  EXPECT_EQ(window.Wait(std::chrono::seconds(30)), 0) << log();
  drv_->Close(main);
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(mainPID); }, std::chrono::seconds(30)));
}

// A copy that is not installed can be run as it is: the installer gives way to the main window
// of the same process, and the next start opens the main window directly, with the install card
// still offering to install it.
TEST_F(SetupWindows, RunWithoutInstallingOpensTheMainWindowNowAndAtTheNextStart) {
  const std::string marker = home_ + "/.config/quillomar/no-setup";
  test::Child window = start(portable_);
  const unsigned long win = drv_->WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  EXPECT_TRUE(test::ProgramsWindow(*drv_, win));
  ASSERT_TRUE(click(win, "Run without installing", "button"));
  const unsigned long main = drv_->WaitWindow("Quillomar", std::chrono::seconds(30));
  ASSERT_NE(main, 0u) << log();
  EXPECT_EQ(drv_->WindowPID(main), window.pid());
  EXPECT_TRUE(test::ProgramsWindow(*drv_, main));
  EXPECT_TRUE(Eventually([&] { return drv_->WindowPID(win) == 0; })) << "the installer went";
  struct stat st{};
  ASSERT_EQ(stat(marker.c_str(), &st), 0) << marker;
  EXPECT_EQ(st.st_uid, user_->uid);
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  // The process's second window writes its tree beside the installer's.
  test::WindowDriver mainUI(x_.display(), dump_ + ".2");
  ASSERT_TRUE(mainUI.WaitShows("Connect to a computer")) << log();
  ASSERT_TRUE(installCardShows(mainUI, main)) << log();
  drv_->Close(main);
  EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();

  std::filesystem::remove(dump_);
  test::Child again = start(portable_);
  const unsigned long next = drv_->WaitWindow("Quillomar", std::chrono::seconds(30));
  ASSERT_NE(next, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Connect to a computer")) << log();
  EXPECT_TRUE(installCardShows(*drv_, next)) << log();
  EXPECT_TRUE(drv_->Tool({"xdotool", "search", "--onlyvisible", "--name", "^Quillomar Setup$"}).out.empty());
  drv_->Close(next);
  EXPECT_EQ(again.Wait(std::chrono::seconds(15)), 0) << log();
}

// The installer from the keyboard: (the keys, what must hold), each from a window of its own.
TEST_F(SetupWindows, EnterInstallsAndEscapeCancelsOrCloses) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;  // pressed in turn, each once the page before it shows
    std::vector<std::string> pages;  // what each key is pressed on
    bool installed;
  } cases[] = {
      {"Escape cancels", {"Escape"}, {"Install Quillomar"}, false},
      {"Enter installs, and Escape closes the done page", {"Return", "Escape"},
       {"Install Quillomar", "Quillomar is installed"}, true},
  };
  for (const Case& c : cases) {
    fs::remove(dump_);
    test::Child window = start(portable_);
    const unsigned long win = drv_->WaitWindow("Quillomar Setup");
    ASSERT_NE(win, 0u) << c.what << "\n" << log();
    // Keys go to the window under the pointer (the display has no window manager).
    drv_->Tool({"xdotool", "mousemove", "--window", std::to_string(win), "4", "4"});
    for (size_t i = 0; i < c.keys.size(); i++) {
      ASSERT_TRUE(drv_->WaitShows(c.pages[i], "text", std::chrono::seconds(90))) << c.what << "\n" << log();
      if (i == 0 && c.installed) {
        ASSERT_TRUE(click(win, kOpenAfter, "checkbox"));  // this run ends with the window
      }
      drv_->Tool({"xdotool", "key", c.keys[i]});
    }
    EXPECT_EQ(window.Wait(std::chrono::seconds(30)), 0) << c.what << "\n" << log();
    EXPECT_EQ(value("InstallLocation"), c.installed ? paths_.Dir : "(no key)") << c.what;
  }
}

TEST_F(SetupWindows, AnUpdateKeepsTheFolderAndTheWindowClosesOnceTheInstalledCopyStarts) {
  ASSERT_EQ(run({"-install", "-without-service"}).status, 0);
  // Another version is installed: the copy offers to replace it.
  ASSERT_FALSE((*platform::RegKey::Open(paths_.RegRoot, paths_.RegPath))->SetString("DisplayVersion", "0.2.6"));
  test::Child window = start(portable_);
  const unsigned long win = drv_->WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Update Quillomar")) << log();
  EXPECT_TRUE(drv_->Shows("Update the installed copy"));
  EXPECT_TRUE(drv_->Shows("Version 0.2.6 is installed on this computer. This replaces it with version 0.2.7."));
  EXPECT_TRUE(drv_->Shows(paths_.Dir));
  EXPECT_EQ(mono(paths_.Dir), "JetBrains Mono Normal");
  EXPECT_FALSE(drv_->Shows(paths_.Dir, "field"));
  EXPECT_FALSE(drv_->Shows(kBrowse, "button"));
  EXPECT_TRUE(shownAs(kReach, "checkbox", "unchecked"));
  EXPECT_TRUE(drv_->Shows("Adds a background service that starts with Windows, so you can connect after a restart or "
                          "from the sign-in screen. This switches remote access on."));
  EXPECT_TRUE(shownAs(kOpenAfter, "checkbox", "checked"));

  ASSERT_TRUE(click(win, "Update", "button"));
  const unsigned long main = drv_->WaitWindow("Quillomar", std::chrono::seconds(90));
  ASSERT_NE(main, 0u) << log();
  const int mainPID = drv_->WindowPID(main);
  others_.push_back(mainPID);
  EXPECT_EQ(exeOf(mainPID), paths_.Exe());
  EXPECT_EQ(window.Wait(std::chrono::seconds(30)), 0) << log();  // closed by itself
  EXPECT_EQ(value("DisplayVersion"), "0.2.7");
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  EXPECT_FALSE(service::Installed().value_or(true));
  drv_->Close(main);
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(mainPID); }, std::chrono::seconds(30)));
}

TEST_F(SetupWindows, ARefusedFolderAndADeclinedPromptKeepTheChoices) {
  const std::string full = root_ + "/srv/Full";
  folder(full);
  test::WriteFile(full + "/notes.txt", "mine");
  chmod((full + "/notes.txt").c_str(), 0644);
  test::Child window = start(portable_);
  const unsigned long win = drv_->WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Install Quillomar")) << log();
  ASSERT_TRUE(ui_->fill(win, 0, full));
  ASSERT_TRUE(click(win, kStartMenu, "checkbox"));
  ASSERT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));
  ASSERT_TRUE(click(win, "Install", "button"));
  const std::string refused = "That folder has other things in it. Choose an empty folder, or a new one.";
  ASSERT_TRUE(drv_->WaitShows(refused)) << log();
  EXPECT_EQ(drv_->Find(refused)->slot, "Bad");
  EXPECT_TRUE(drv_->Shows(full, "field"));
  EXPECT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));
  ASSERT_TRUE(Eventually([&] {
    auto b = drv_->Find("Install", "button");
    return b && !b->disabled;
  }));
  EXPECT_EQ(names(full), std::vector<std::string>{"notes.txt"});

  // A folder in the user's own ~/Apps, which its owner could swap for one of theirs later: refused
  // with the sentence that names it, before any prompt, the choices kept.
  const std::string apps = home_ + "/Apps";
  ASSERT_EQ(test::AsUser(*user_, [&] { return std::string(mkdir(apps.c_str(), 0755) == 0 ? "made" : strerror(errno)); }),
            "made");
  ASSERT_TRUE(ui_->fill(win, 0, apps + "/Quillomar"));
  ASSERT_TRUE(click(win, "Install", "button"));
  const std::string unsafe = apps + " belongs to " + user_->name +
                             ", so others than the administrators could replace what is installed in it: choose a "
                             "folder inside one that only the administrators can change.";
  ASSERT_TRUE(drv_->WaitShows(unsafe)) << log();
  EXPECT_EQ(drv_->Find(unsafe)->slot, "Bad");
  EXPECT_TRUE(drv_->Shows(apps + "/Quillomar", "field"));
  EXPECT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));
  EXPECT_TRUE(shownAs(kReach, "checkbox", "checked"));
  EXPECT_TRUE(names(apps).empty());
  EXPECT_FALSE(fs::exists(log_));  // no elevated run was asked for

  // Another folder, and the prompt declined: nothing is installed, the page stays for another try.
  policy(user_->name + " decline\n");
  ASSERT_TRUE(ui_->fill(win, 0, root_ + "/srv/New"));
  ASSERT_TRUE(click(win, "Install", "button"));
  const std::string declined = "The administrator prompt was declined.";
  ASSERT_TRUE(drv_->WaitShows(declined, "text", std::chrono::seconds(60))) << log();
  EXPECT_EQ(drv_->Find(declined)->slot, "Bad");
  EXPECT_FALSE(drv_->Shows(refused));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(fs::exists(root_ + "/srv/New"));
  EXPECT_TRUE(shownAs(kStartMenu, "checkbox", "unchecked"));

  drv_->Close(win);  // the window's own close control, with nothing running: it goes
  EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();
}

// With administrator rights the installation runs in the window's own process. One that hangs
// (here on its setup log) leaves a window that says so once its wait has passed, starts no
// second installation, and closes at once; the process ends only once the installation is whole.
TEST_F(SetupWindows, AHungInstallationInTheWindowsOwnProcessLetsTheWindowCloseAndFinishesByItself) {
  fs::create_directories(fs::path(machine_).parent_path());
  HeldLog held(setupLogPath());
  // Scaled, the window gives the step 6 s instead of 10 minutes.
  const std::string rootDump = root_ + "/root-tree.json";
  test::Child window = start(portable_, {}, true, "0.01", rootDump);
  test::WindowDriver drv(x_.display(), rootDump);
  const unsigned long win = drv.WaitWindow("Quillomar Setup");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv.WaitShows(kOpenAfter, "checkbox")) << log();
  ASSERT_TRUE(drv.Click(win, kOpenAfter, "checkbox"));
  // The downloaded file deleted meanwhile: the running program is still there to be installed.
  const std::string bytes = ReadFile(portable_);
  ASSERT_TRUE(fs::remove(portable_));
  ASSERT_TRUE(drv.Click(win, "Install", "button"));
  ASSERT_TRUE(drv.WaitShows(std::string(ui::kStillRunning), "text", std::chrono::seconds(60))) << log();
  EXPECT_EQ(drv.Find(ui::kStillRunning)->slot, "Muted");
  EXPECT_TRUE(drv.Find("Install", "button")->disabled);
  EXPECT_EQ(value("InstallLocation"), "(no key)");  // still waiting on its log

  const auto asked = std::chrono::steady_clock::now();
  drv.Close(win);
  ASSERT_TRUE(Eventually([&] { return gone(win); }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_TRUE(window.Running());  // the installation goes on

  const std::string lines = held.read();
  ASSERT_EQ(window.Wait(std::chrono::seconds(90)), 0) << log();
  EXPECT_NE(lines.find(" installed\n"), std::string::npos) << lines;
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  EXPECT_EQ(value("DisplayVersion"), "0.2.7");
  EXPECT_TRUE(ReadFile(paths_.Exe()) == bytes);
  EXPECT_TRUE(fs::exists(paths_.Shortcut));
  EXPECT_TRUE(service::Installed().value_or(false));
}

TEST_F(SetupWindows, TheUninstallerRemovesTheProgramWithThisComputersData) {
  ASSERT_EQ(run({"-install", "-with-service", "-start-menu"}).status, 0);
  ASSERT_TRUE(service::Installed().value_or(false));
  ASSERT_TRUE(fs::exists(paths_.Shortcut));
  ASSERT_TRUE(fs::exists(machine_));
  const std::string userData = home_ + "/.config/quillomar";
  fs::create_directories(userData);
  test::WriteFile(userData + "/config.json", "{}");
  for (const std::string& p : {fs::path(userData).parent_path().string(), userData, userData + "/config.json"}) {
    ASSERT_EQ(chown(p.c_str(), user_->uid, user_->gid), 0) << p;
  }

  test::Child window = start(paths_.Exe(), {"-uninstall"});
  const unsigned long win = drv_->WaitWindow("Remove Quillomar");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Remove Quillomar?")) << log();
  EXPECT_TRUE(test::ProgramsWindow(*drv_, win));
  EXPECT_TRUE(drv_->Shows("Remove from this computer"));
  EXPECT_TRUE(drv_->Shows("Removing asks for administrator approval once."));
  EXPECT_NE(drv_->Tool({"xdotool", "getwindowgeometry", std::to_string(win)}).out.find("Geometry: 460x400"),
            std::string::npos);
  const std::string data = "Also delete this computer's ID, password and saved computers";
  EXPECT_TRUE(shownAs(data, "checkbox", "unchecked"));
  ASSERT_TRUE(click(win, data, "checkbox"));
  ASSERT_TRUE(shownAs(data, "checkbox", "checked"));
  EXPECT_EQ(drv_->Find("Remove", "button")->role, "danger");
  ASSERT_TRUE(click(win, "Remove", "button"));
  ASSERT_TRUE(drv_->WaitShows("Quillomar has been removed", "text", std::chrono::seconds(90))) << log();
  EXPECT_TRUE(drv_->Shows("This computer can no longer be reached with Quillomar."));
  bool greenDot = false;
  for (const auto& n : drv_->Tree()) greenDot = greenDot || (n.kind == "dot" && n.slot == "Good");
  EXPECT_TRUE(greenDot);
  EXPECT_FALSE(drv_->Shows("Remove", "button"));

  // The done page stays open past the finishing copy's wait (120 s, scaled to 6 s here): the
  // finishing copy waits on as long as the window runs the installed file (set aside in the folder).
  std::this_thread::sleep_for(platform::Scaled(std::chrono::seconds(120)) + std::chrono::seconds(2));
  EXPECT_EQ(names(paths_.Dir).size(), 1u);
  ASSERT_TRUE(click(win, "Close", "button"));
  EXPECT_EQ(window.Wait(std::chrono::seconds(15)), 0) << log();

  // Gone: the program's folder with the file the window ran, the menu entry, the registration,
  // the service with its manager and the manager's unit, and the machine's and the user's
  // settings folders. Nothing is left for a restart to delete.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(paths_.Dir); }, std::chrono::seconds(30)))
      << test::ListTree(paths_.Dir).size() << " left";
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  EXPECT_TRUE(Eventually([&] { return !platform::ServiceManagerPid(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(platform::ManagerUnitPath()));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(service::Installed().value_or(true));
  EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));
  EXPECT_FALSE(fs::exists(userData));

  // Nothing installed: only the not-installed page, whatever the command line asked.
  test::Child again = start(portable_, {"-uninstall", "-remove-data"});
  const unsigned long none = drv_->WaitWindow("Remove Quillomar");
  ASSERT_NE(none, 0u) << log();
  ASSERT_TRUE(drv_->WaitShows("Quillomar is not installed")) << log();
  EXPECT_TRUE(drv_->Shows("There is no installed copy on this computer to remove."));
  std::vector<std::string> buttons;
  for (const auto& n : drv_->Tree()) {
    if (n.kind == "button") buttons.push_back(n.text);
  }
  EXPECT_EQ(buttons, std::vector<std::string>{"Close"});
  drv_->Close(none);
  EXPECT_EQ(again.Wait(std::chrono::seconds(15)), 0) << log();
}

// An elevated step that stops answering: past the window's wait the window says that it still
// runs and starts no second step, another window refuses one too before any prompt, and the
// window closes at once; once the step ends, its log and the system tell how.
TEST_F(SetupWindows, AStepThatNeverEndsLeavesAWindowThatCanBeClosed) {
  ASSERT_EQ(run({"-install", "-without-service"}).status, 0);
  // The elevated step takes the setup lock, then opens its log, and waits there.
  HeldLog held(setupLogPath());

  // Scaled, the window gives the step 6 s instead of 10 minutes.
  test::Child window = start(portable_, {"-uninstall"}, false, "0.01");
  const unsigned long win = drv_->WaitWindow("Remove Quillomar");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(click(win, "Remove", "button"));
  const std::string busy = "Removing\xE2\x80\xA6 approve the Windows prompt if one appears.";
  ASSERT_TRUE(drv_->WaitShows(busy)) << log();
  ASSERT_TRUE(drv_->WaitShows(ui::kStillRunning, "text", std::chrono::seconds(60))) << log();
  EXPECT_EQ(drv_->Find(ui::kStillRunning)->slot, "Muted");
  EXPECT_TRUE(drv_->Find("Remove", "button")->disabled);
  EXPECT_TRUE(app::setupStepRunning());

  // A second window, as the same user: refused before any prompt, with the step named.
  const std::string secondDump = home_ + "/second.json";
  test::Child second = start(portable_, {"-uninstall"}, false, "0.01", secondDump);
  test::WindowDriver drv2(x_.display(), secondDump);
  const unsigned long win2 = drv2.WaitWindow("Remove Quillomar", std::chrono::seconds(20), win);
  ASSERT_NE(win2, 0u) << log();
  ASSERT_TRUE(drv2.WaitShows("Remove", "button")) << ReadFile(secondDump);
  ASSERT_TRUE(drv2.Click(win2, "Remove", "button"));
  const std::string another = "Another installation or removal of Quillomar is still running; try again once it has ended.";
  ASSERT_TRUE(drv2.WaitShows(another)) << ReadFile(secondDump);
  drv2.Close(win2);
  EXPECT_EQ(second.Wait(std::chrono::seconds(15)), 0);

  const auto asked = std::chrono::steady_clock::now();
  drv_->Close(win);
  ASSERT_TRUE(Eventually([&] { return gone(win); }, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  // The step was not cut short: once its log can be written it removes the program, and the
  // window's process, which waited for it, ends.
  EXPECT_EQ(value("InstallLocation"), paths_.Dir);
  std::string lines = held.read();  // reads until the step closes its log
  EXPECT_NE(lines.find("removing the background service"), std::string::npos) << lines;
  EXPECT_EQ(window.Wait(std::chrono::seconds(60)), 0) << log();
  EXPECT_EQ(value("InstallLocation"), "(no key)");
  EXPECT_FALSE(app::setupStepRunning());
}

}  // namespace
}  // namespace qm
