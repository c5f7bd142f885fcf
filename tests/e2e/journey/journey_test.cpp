// The whole program as a person meets it, on two computers that share this machine: each has a
// platform root of its own, an X display of its own and a signed-in standard user (the test
// account); the first also has the service manager's root process, which stands for the
// system's service manager and its administrator prompt. Both reach one mosquitto broker on
// loopback and one HTTPS account service of the test's own (the suite's build of the program
// takes its address), and their data channel runs on the namespace's test hosts.
//
// The journey, stage by stage: a portable copy opens the installer window, which installs the
// program with the background service through the administrator prompt and opens the installed
// copy; its main window shows this computer's ID and password; on the other display the second
// computer's main window connects to the first with them from its connect form; its session
// window shows the first computer's screen; what is typed into it reaches the first computer's
// window; a file sent from the session window's file strip arrives in the first computer's
// Downloads; on the second computer the settings panel switches to dark colours, and both its
// windows repaint; both sign in to one account from their settings panels, and each computer
// appears on the other's grid; both windows close; the uninstaller window removes the first
// computer's program with its data. Every stage asserts what a person would see (window
// contents, pictures, files), and a failure names its stage.
//
// The windows' pictures are kept in the build tree (journey/) to be looked at.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "config/config.h"
#include "config/paths.h"
#include "config/theme.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/sessions.h"
#include "release/publish.h"
#include "service/control.h"
#include "service/supervisor.h"
#include "setup/setup.h"
#include "support/eventually.h"
#include "support/fake_account.h"
#include "support/fake_web.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/screen_grab.h"
#include "support/service_root.h"
#include "support/settings_file.h"
#include "support/testuser.h"
#include "support/window_driver.h"
#include "support/xkeyboard.h"
#include "support/xserver.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Eventually;
using test::ReadFile;

const std::string kDash = " \xE2\x80\x94 ";
// The one account that the person signs in to on both computers.
constexpr const char* kEmail = "journey@example.com";
constexpr const char* kAccountPassword = "correct horse battery";
// The version of the newer release that the web site announces.
const std::string kNext = QUILLOMAR_NEXT_VERSION;

std::string bullets(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) out += "\xE2\x80\xA2";
  return out;
}

// One computer of the journey: its display, its signed-in user's home, and its main window.
struct Computer {
  Computer(const std::string& name, int w, int h) : name(name), x(w, h) {}
  std::string name;
  test::Xvfb x;
  std::string root, home, dump;
  std::string settings, ownID;  // its signed-in user's own settings, and the ID they give
  test::Child window;
  unsigned long win = 0;
  std::unique_ptr<test::WindowDriver> ui;
  std::string log() const { return ReadFile(home + "/window.log"); }
};

class Journey : public test::ServiceRootTest {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(first_.x.ok() && second_.x.ok()) << "Xvfb did not start";
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    ASSERT_TRUE(account_.ok()) << "the account service did not start";
    account_.AddUser(kEmail, kAccountPassword);
    ASSERT_TRUE(test::PaintWallpaper(first_.x.display()));

    // The first computer: the fixture's root, with the test account signed in to its console
    // session on the first display.
    prepare(first_, root_);
    ASSERT_FALSE(platform::SetConsoleSession(platform::SessionRecord{2, first_.x.display(), user_->uid, getpid()}));
    // The portable copy: the suite's build of the program, which takes the test's account
    // service. The manager runs on from the file it replaces, until the installation hands it
    // over to the installed copy.
    portable_ = movePortable();
    fs::remove(portable_ + "/quillomar");
    fs::copy_file(test::BuiltProgram("quillomar-test"), portable_ + "/quillomar");
    // The certificate to trust for that service, where the signed-in user may read it.
    accountCA_ = root_ + "/account-ca.pem";
    test::WriteFile(accountCA_, ReadFile(account_.CAFile()));
    chmod(accountCA_.c_str(), 0644);
    // The web site announces a newer release, signed with a key of the test's own; its installer
    // is the suite's build of the program that reports the newer version.
    ASSERT_TRUE(site_.ok()) << "the web site did not start";
    auto key = release::NewKeyPair();
    ASSERT_TRUE(key.ok());
    releaseKey_ = key->Public;
    release_ = root_ + "/dist/Quillomar-" + kNext;
    fs::create_directories(fs::path(release_).parent_path());
    fs::copy_file(test::BuiltProgram("quillomar-test-next"), release_);
    auto manifest = release::ManifestFor(release_, kNext, WallTime(std::chrono::seconds(1760000000)), "Faster.");
    ASSERT_TRUE(manifest.ok()) << manifest.error().Message();
    auto notice = release::SignNotice(key->Seed, *manifest);
    ASSERT_TRUE(notice.ok()) << notice.error().Message();
    site_.Put("/releases/latest.json", *notice);
    site_.PutFile("/releases/" + manifest->File, release_);
    siteCA_ = root_ + "/site-ca.pem";
    test::WriteFile(siteCA_, ReadFile(site_.CAFile()));
    chmod(siteCA_.c_str(), 0644);
    auto paths = setup::DefaultPaths();
    ASSERT_TRUE(paths.ok());
    paths_ = *paths;
    // The administrator's prompt approves what the signed-in user asks for.
    policy(user_->name + " approve\n");

    // The second computer: a root of its own, the same account signed in there.
    second_.root = dir_.path() + "/second";
    fs::create_directories(second_.root);
    test::MakeUserHome(second_.root, *user_);
    prepare(second_, second_.root, true);

    if (const char* b = getenv("QUILLOMAR_BINARY_DIR")) {
      pictures_ = std::string(b) + "/journey";
      fs::create_directories(pictures_);
    }
  }

  // The signed-in user's own settings on that computer name the local broker; the window's
  // layout tree goes to the user's home.
  // `dismissed`: the user has dismissed the installer of an uninstalled copy, so its main window
  // opens.
  void prepare(Computer& c, const std::string& root, bool dismissed = false) {
    c.root = root;
    c.home = root + "/home/" + user_->name;
    c.dump = c.home + "/tree.json";
    c.ui = std::make_unique<test::WindowDriver>(c.x.display(), c.dump);
    const std::string broker = broker_.TCPURL();
    std::string made = test::AsUser(*user_, [&] {
      setenv(platform::kRootVariable, root.c_str(), 1);
      auto path = config::DefaultPath();
      if (!path.ok()) return path.error().Message();
      std::string made = test::WriteLocalSettings(*path, broker);
      if (made.empty() && dismissed) test::WriteFile((fs::path(*path).parent_path() / "no-setup").string(), "");
      return made;
    });
    ASSERT_EQ(made, "") << c.name;
    // Their path, as that user's program finds it, and the ID they give that computer.
    c.settings = test::AsUser(*user_, [&] {
      setenv(platform::kRootVariable, root.c_str(), 1);
      auto path = config::DefaultPath();
      return path.ok() ? *path : path.error().Message();
    });
    ASSERT_EQ(c.settings.rfind(c.home + "/", 0), 0u) << c.settings;
    c.ownID = test::AsUser(*user_, [&] {
      setenv(platform::kRootVariable, root.c_str(), 1);
      auto l = config::LoadScoped(c.settings, false);
      return l.config ? identity::FormatID(l.config->Identity().ID()) : l.error.Message();
    });
  }

  // Starts `program` with `args` on the computer's display, as its signed-in user.
  test::Child startAs(Computer& c, const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                  "--regid=" + std::to_string(user_->gid), "--clear-groups", "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Child(argv,
                       {{"DISPLAY", c.x.display()},
                        {"HOME", c.home},
                        {platform::kRootVariable, c.root},
                        {"QUILLOMAR_LAYOUT_DUMP", c.dump},
                        {"QUILLOMAR_TEST_ACCOUNT_URL", account_.URL()},
                        {"QUILLOMAR_TEST_ACCOUNT_CA", accountCA_},
                        {"QUILLOMAR_TEST_WEB_URL", site_.URL()},
                        {"QUILLOMAR_TEST_WEB_CA", siteCA_},
                        {"QUILLOMAR_TEST_RELEASE_KEY", releaseKey_}},
                       c.home + "/window.log");
  }
  // Waits for the computer's main window and its first frame.
  void waitMainWindow(Computer& c) {
    c.win = c.ui->WaitWindow("Quillomar", 60s);
    ASSERT_NE(c.win, 0u) << "no main window on the " << c.name << " computer\n" << c.log();
    ASSERT_TRUE(c.ui->WaitShows("Connect to a computer", "text", 30s)) << ReadFile(c.dump);
  }
  // Opens `program`'s main window on the computer's display, as its signed-in user.
  void openWindow(Computer& c, const std::string& program) {
    c.window = startAs(c, program);
    waitMainWindow(c);
  }

  // The nodes of the n-th window of a computer's window process (1: the main window).
  test::WindowDriver windowOf(const Computer& c, int n) const {
    return test::WindowDriver(c.x.display(), n == 1 ? c.dump : c.dump + "." + std::to_string(n));
  }

  // Clicks into the n-th field of a window and types `text` over what it holds, until the field
  // shows `shown` (bullets for a masked one).
  static ::testing::AssertionResult fill(test::WindowDriver& ui, unsigned long win, int n, const std::string& text,
                                         const std::string& shown) {
    auto field = [&]() -> std::optional<test::ShownNode> {
      int i = 0;
      for (auto& f : ui.Tree()) {
        if (f.kind == "field" && i++ == n) return f;
      }
      return std::nullopt;
    };
    for (int attempt = 0; attempt < 3; attempt++) {
      auto f = field();
      if (!f) break;
      ui.Click(win, *f);
      if (!Eventually([&] { auto g = field(); return g && g->focused; }, 5s)) continue;
      ui.Tool({"xdotool", "key", "ctrl+a", "BackSpace"});
      ui.Tool({"xdotool", "type", "--delay", "20", text});
      if (Eventually([&] { auto g = field(); return g && g->text == shown; }, 5s)) return ::testing::AssertionSuccess();
    }
    auto f = field();
    return ::testing::AssertionFailure() << "field " << n << " does not show " << shown << " but "
                                         << (f ? "\"" + f->text + "\"" : std::string("is not there"));
  }

  // The session window's remote picture (its size is its text).
  static std::optional<test::ShownNode> picture(test::WindowDriver& ui) {
    for (auto& n : ui.Tree()) {
      if (n.kind == "image") return n;
    }
    return std::nullopt;
  }

  // Makes the second computer's session window (the n-th window of its process) large enough for
  // the first computer's screen at its own size below the toolbar, and checks that it shows that
  // screen (PSNR).
  void showsFirstScreen(test::WindowDriver& sessionUI, unsigned long session, int n) {
    const std::string dump = second_.dump + "." + std::to_string(n);
    int bar = 0;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& f : sessionUI.Tree()) {
        if (f.kind == "fill" && f.slot == "Card" && f.y == 0) bar = f.h;
      }
      return bar > 0;
    }, 30s)) << ReadFile(dump);
    sessionUI.Tool({"xdotool", "windowsize", std::to_string(session), "1920", std::to_string(1080 + bar)});
    ASSERT_TRUE(Eventually([&] {
      auto img = picture(sessionUI);
      return img && img->w == 1920 && img->h == 1080;
    }, 30s)) << ReadFile(dump);
    double psnr = 0;
    EXPECT_TRUE(Eventually([&] {
      auto img = picture(sessionUI);
      auto at = test::WindowOnScreen(second_.x.display(), session);
      if (!img || at.w == 0) return false;
      psnr = test::PSNR(test::GrabScreen(second_.x.display(), at.x + img->x, at.y + img->y, 1920, 1080),
                        test::GrabScreen(first_.x.display(), 0, 0, 1920, 1080));
      return psnr > 22;
    }, 30s)) << "PSNR " << psnr << " dB";
    std::printf("journey: the session window's picture against the first computer's screen: %.1f dB\n", psnr);
  }

  // Runs one stage of the journey: skipped after a fatal failure, and every failure inside it
  // names the stage.
  template <class F>
  void stage(const std::string& name, F&& body) {
    if (HasFatalFailure()) {
      std::printf("journey: not run: %s\n", name.c_str());
      return;
    }
    SCOPED_TRACE("journey stage: " + name);
    auto t0 = std::chrono::steady_clock::now();
    body();
    std::printf("journey: %s %s (%.1f s)\n", HasFailure() ? "FAILED" : "passed", name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::fflush(stdout);
  }

  // Keeps a picture of a display's rectangle for a person to look at.
  void keepPicture(const std::string& name, const std::string& display, test::ScreenBox b) {
    if (pictures_.empty()) return;
    auto px = test::GrabScreen(display, b.x, b.y, b.w, b.h);
    EXPECT_TRUE(test::SavePNG(pictures_ + "/" + name + ".png", px, b.w, b.h)) << name;
  }

  // The median luminance (0-255) of a rectangle of a display, as a person sees how light or
  // dark it is; -1 when it cannot be read.
  static int luminance(const std::string& display, test::ScreenBox b) {
    auto px = test::GrabScreen(display, b.x, b.y, b.w, b.h);
    if (px.empty()) return -1;
    std::vector<int> counts(256);
    for (size_t i = 0; i + 2 < px.size(); i += 3) counts[(299 * px[i] + 587 * px[i + 1] + 114 * px[i + 2]) / 1000]++;
    size_t seen = 0, half = px.size() / 6;
    for (int l = 0; l < 256; l++) {
      if ((seen += counts[l]) > half) return l;
    }
    return 255;
  }

  // Whether one of the window's saved-computer tiles shows `text`.
  static bool onATile(test::WindowDriver& ui, const std::string& text) {
    auto tree = ui.Tree();
    for (const auto& t : tree) {
      if (t.kind != "tile") continue;
      for (const auto& n : tree) {
        if (n.kind == "text" && n.text == text && n.x >= t.x && n.y >= t.y && n.x + n.w <= t.x + t.w &&
            n.y + n.h <= t.y + t.h) {
          return true;
        }
      }
    }
    return false;
  }

  // Signs the computer's main window in to the account from the settings panel, with this
  // computer listed (the box is ticked when the panel first opens), and closes the panel.
  void signIn(Computer& c) {
    auto& ui = *c.ui;
    auto gear = ui.Find("", "profile");
    ASSERT_TRUE(gear) << ReadFile(c.dump);
    ui.Click(c.win, *gear);
    ASSERT_TRUE(ui.WaitShows("Appearance")) << ReadFile(c.dump);
    auto box = ui.Find("Add this computer to my computers", "checkbox");
    ASSERT_TRUE(box) << ReadFile(c.dump);
    EXPECT_EQ(box->role, "checked");
    struct Entry {
      std::string hint, text;
    };
    for (const Entry& e : {Entry{"Email address", kEmail}, Entry{"Password", kAccountPassword}}) {
      const std::string& hint = e.hint;
      auto f = ui.Find(hint, "field");
      ASSERT_TRUE(f) << hint << "\n" << ReadFile(c.dump);
      ui.Click(c.win, *f);
      ASSERT_TRUE(Eventually([&] { auto g = ui.Find(hint, "field"); return g && g->focused; }, 10s)) << hint;
      ui.Tool({"xdotool", "type", "--delay", "20", e.text});
    }
    ui.Tool({"xdotool", "key", "Return"});
    ASSERT_TRUE(ui.WaitShows(std::string("Signed in as ") + kEmail, "text", 60s)) << ReadFile(c.dump) << c.log();
    EXPECT_TRUE(ui.WaitShows("This computer is on your list: your other PCs signed in to this account can connect to it.",
                             "text", 60s))
        << ReadFile(c.dump) << c.log();
    ASSERT_TRUE(ui.Click(c.win, "Close", "button"));
    ASSERT_TRUE(Eventually([&] { return !ui.Shows("Appearance"); })) << ReadFile(c.dump);
  }

  std::string machinePassword() {
    auto l = config::LoadScoped(machine_, true);
    return l.config ? l.config->Password() : "";
  }

  Computer first_{"first", 1920, 1080};
  // Wide enough for the main window beside a session window that shows 1920x1080 at its own size.
  Computer second_{"second", 3100, 1200};
  test::Mosquitto broker_;
  test::FakeAccount account_{{.tls = true}};
  test::FakeWebSite site_;
  std::string portable_, pictures_, accountCA_, siteCA_, releaseKey_, release_;
  setup::Paths paths_;
};

TEST_F(Journey, FromTheInstallerToTheUninstaller) {
  std::string id, password;  // the first computer's, as its window shows them
  std::string firstName;      // the first computer's name on the second computer's grid, from the account
  const std::string downloads = first_.home + "/Downloads";
  unsigned long session = 0;
  pid_t firstPID = 0;  // the installed copy's window, which the installer started
  test::WindowDriver sessionUI = windowOf(second_, 2);

  stage("a portable copy opens the installer window and installs the program with the background service", [&] {
    // The portable copy, started by the signed-in user, offers to install itself.
    test::Child setup = startAs(first_, portable_ + "/quillomar");
    auto& ui = *first_.ui;
    const unsigned long win = ui.WaitWindow("Quillomar Setup", 60s);
    ASSERT_NE(win, 0u) << first_.log();
    ASSERT_TRUE(ui.WaitShows("Install Quillomar", "text", 30s)) << first_.log() << ReadFile(first_.dump);
    EXPECT_TRUE(ui.Shows(paths_.Dir, "field")) << ReadFile(first_.dump);
    for (const char* box : {"Keep this computer reachable when signed out (Recommended)", "Open Quillomar when it has installed"}) {
      auto n = ui.Find(box, "checkbox");
      ASSERT_TRUE(n) << box << "\n" << ReadFile(first_.dump);
      EXPECT_EQ(n->role, "checked") << box;
    }
    ASSERT_TRUE(ui.Click(win, "Install", "button"));
    // Installed through the administrator prompt, the installer opens the installed copy and goes.
    EXPECT_EQ(setup.Wait(120s), 0) << first_.log() << ReadFile(first_.dump);
    EXPECT_TRUE(fs::exists(paths_.Exe()));
    EXPECT_TRUE(fs::exists(paths_.Shortcut));
    EXPECT_TRUE(service::Running().value_or(false));
    EXPECT_NE(ReadFile(root_ + "/var/log/service-manager.log").find("elevation: approved for uid " + std::to_string(user_->uid)),
              std::string::npos);
    // The service manager runs from the installed file now, no longer from the portable one.
    EXPECT_TRUE(Eventually([&] { return platform::ServiceManagerRuns(paths_.Exe()).value_or(false); }, 30s))
        << ReadFile(root_ + "/var/log/service-manager.log");
    // The service's worker hosts the console session with the computer's settings, made from
    // the signed-in user's own.
    auto machine = config::LoadScoped(machine_, true);
    ASSERT_TRUE(machine.config) << machine.error.Message();
    const std::string formatted = identity::FormatID(machine.config->Identity().ID());
    machine.config.reset();
    const std::string logs = fs::path(machine_).parent_path().string();
    ASSERT_TRUE(Eventually([&] { return ReadFile(logs + "/worker.log").find("worker: serving as " + formatted) != std::string::npos; },
                           60s))
        << ReadFile(logs + "/service.log") << ReadFile(logs + "/worker.log");
  });

  stage("the installed copy's main window shows this computer's ID and password", [&] {
    ASSERT_NO_FATAL_FAILURE(waitMainWindow(first_));
    firstPID = first_.ui->WindowPID(first_.win);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(firstPID) + "/exe").string(), paths_.Exe());
    auto& ui = *first_.ui;
    ASSERT_TRUE(ui.WaitShows("On. Reachable even when signed out, using the ID and password below.", "text", 30s))
        << first_.log() << ReadFile(first_.dump);
    auto machine = config::LoadScoped(machine_, true);
    ASSERT_TRUE(machine.config);
    const std::string want = identity::FormatID(machine.config->Identity().ID());
    machine.config.reset();
    ASSERT_TRUE(ui.WaitShows(want)) << ReadFile(first_.dump);
    id = want;
    // The password is hidden until shown.
    const std::string stored = machinePassword();
    EXPECT_TRUE(ui.Shows(bullets(stored)));
    EXPECT_FALSE(ui.Shows(stored));
    ASSERT_TRUE(ui.Click(first_.win, "Show", "button"));
    ASSERT_TRUE(ui.WaitShows(stored)) << ReadFile(first_.dump);
    password = stored;
    keepPicture("first-main-window", first_.x.display(), test::WindowOnScreen(first_.x.display(), first_.win));
  });

  stage("the second computer connects to the first by its ID and password from the connect form", [&] {
    ASSERT_NO_FATAL_FAILURE(openWindow(second_, test::BuiltProgram("quillomar-test")));
    auto& ui = *second_.ui;
    ASSERT_TRUE(fill(ui, second_.win, 0, id, id));
    ASSERT_TRUE(fill(ui, second_.win, 1, password, bullets(password)));
    ASSERT_TRUE(fill(ui, second_.win, 2, "First computer", "First computer"));
    ASSERT_TRUE(ui.Click(second_.win, "Connect", "button"));
    session = ui.WaitWindow("First computer" + kDash + "Quillomar", 90s);
    ASSERT_NE(session, 0u) << "no session window; the form shows: " << ReadFile(second_.dump) << second_.log();
    ASSERT_TRUE(sessionUI.WaitShows("Disconnect", "button", 30s)) << second_.log();
    // Both open at the screen's corner: the session window goes beside the main window.
    ui.Tool({"xdotool", "windowmove", std::to_string(session), "1130", "0"});
    // The first computer's service logs the viewer (its window shows the service's state, not
    // the viewers of the service's worker).
    const std::string worker = fs::path(machine_).parent_path().string() + "/worker.log";
    EXPECT_TRUE(Eventually([&] { return std::regex_search(ReadFile(worker), std::regex("host: \"[^\"]+\" connected \\(Direct")); }, 30s))
        << ReadFile(worker);
    // The computer is saved on the second, under the typed name.
    EXPECT_TRUE(ui.WaitShows("First computer", "tile", 30s)) << ReadFile(second_.dump);
  });

  stage("the session window shows the first computer's screen", [&] {
    ASSERT_NO_FATAL_FAILURE(showsFirstScreen(sessionUI, session, 2));
    keepPicture("second-session-window", second_.x.display(), test::WindowOnScreen(second_.x.display(), session));
    keepPicture("first-screen", first_.x.display(), {0, 0, 1920, 1080});
  });

  stage("what is typed into the session window reaches the first computer's window", [&] {
    // A click on the first computer's name field, where the session window shows it, and keys
    // from the second computer's keyboard.
    auto& remote = *first_.ui;
    std::optional<test::ShownNode> name;
    int i = 0;
    for (auto& f : remote.Tree()) {
      if (f.kind == "field" && i++ == 2) name = f;
    }
    ASSERT_TRUE(name) << ReadFile(first_.dump);
    auto firstAt = test::WindowOnScreen(first_.x.display(), first_.win);
    auto img = picture(sessionUI);
    ASSERT_TRUE(img);
    sessionUI.Tool({"xdotool", "mousemove", "--window", std::to_string(session),
                    std::to_string(img->x + firstAt.x + name->cx()), std::to_string(img->y + firstAt.y + name->cy())});
    sessionUI.Tool({"xdotool", "click", "1"});
    ASSERT_TRUE(Eventually([&] {
      int j = 0;
      for (auto& f : remote.Tree()) {
        if (f.kind == "field" && j++ == 2) return f.focused;
      }
      return false;
    }, 20s)) << "the click did not reach the first computer's name field\n" << ReadFile(first_.dump);
    test::DeviceKeyboard keyboard(second_.x.display());
    ASSERT_TRUE(keyboard.ok());
    keyboard.Type("typed from afar");
    EXPECT_TRUE(remote.WaitShows("typed from afar", "field", 20s)) << ReadFile(first_.dump);
  });

  stage("a file sent with the file strip arrives in the first computer's Downloads", [&] {
    const std::string letter = second_.home + "/letter.txt";
    test::WriteFile(letter, "Dear first computer,\nthis came across.\n");
    chmod(letter.c_str(), 0644);
    ASSERT_TRUE(sessionUI.WaitShows("Send files", "button"));
    ASSERT_TRUE(sessionUI.Click(session, "Send files", "button"));
    test::WindowDriver picker = windowOf(second_, 3);
    const unsigned long pick = picker.WaitWindow("Send files to the remote computer", 30s);
    ASSERT_NE(pick, 0u) << second_.log();
    ASSERT_TRUE(picker.WaitShows("letter.txt", "row", 20s)) << ReadFile(second_.dump + ".3");
    ASSERT_TRUE(picker.Click(pick, "letter.txt", "row"));
    ASSERT_TRUE(picker.WaitShows("1 file selected"));
    ASSERT_TRUE(picker.Click(pick, "Send", "button"));
    const std::regex sent("Sent letter\\.txt to .*, saved in " + downloads);
    EXPECT_TRUE(Eventually([&] {
      for (const auto& n : sessionUI.Tree()) {
        if (n.kind == "text" && std::regex_match(n.text, sent)) return true;
      }
      return false;
    }, 60s)) << ReadFile(second_.dump + ".2");
    EXPECT_EQ(ReadFile(downloads + "/letter.txt"), "Dear first computer,\nthis came across.\n");
    struct stat st{};
    ASSERT_EQ(stat((downloads + "/letter.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user_->uid);  // the signed-in user's own file
    keepPicture("second-session-window-sent", second_.x.display(), test::WindowOnScreen(second_.x.display(), session));
  });

  stage("the settings panel switches to dark and both windows repaint", [&] {
    const std::string display = second_.x.display();
    auto& ui = *second_.ui;
    // Where a person sees each window's colours: the main window as a whole, and the session
    // window's toolbar (the remote picture below it keeps the first computer's colours).
    auto mainBox = [&] { return test::WindowOnScreen(display, second_.win); };
    auto toolbarBox = [&]() -> test::ScreenBox {
      auto at = test::WindowOnScreen(display, session);
      for (const auto& n : sessionUI.Tree()) {
        if (n.kind == "fill" && n.slot == "Card" && n.y == 0 && at.w > 0) return {at.x + n.x, at.y, n.w, n.h};
      }
      return {};
    };
    const int mainBefore = luminance(display, mainBox()), barBefore = luminance(display, toolbarBox());
    ASSERT_GT(mainBefore, 180) << "the main window is not light to begin with";
    ASSERT_GT(barBefore, 180) << "the session window's toolbar is not light to begin with";
    keepPicture("second-main-window-light", display, mainBox());

    // The gear of the profile row opens the panel; Dark, then Close.
    auto gear = ui.Find("", "profile");
    ASSERT_TRUE(gear) << ReadFile(second_.dump);
    ui.Click(second_.win, *gear);
    ASSERT_TRUE(ui.WaitShows("Appearance")) << ReadFile(second_.dump);
    ASSERT_TRUE(ui.Click(second_.win, "Dark", "button"));
    int mainAfter = -1, barAfter = -1;
    EXPECT_TRUE(Eventually([&] { return (barAfter = luminance(display, toolbarBox())) >= 0 && barAfter < 80; }, 20s))
        << "the session window's toolbar did not repaint dark: luminance " << barBefore << " -> " << barAfter;
    ASSERT_TRUE(ui.Click(second_.win, "Close", "button"));
    ASSERT_TRUE(Eventually([&] { return !ui.Shows("Appearance"); })) << ReadFile(second_.dump);
    EXPECT_TRUE(Eventually([&] { return (mainAfter = luminance(display, mainBox())) >= 0 && mainAfter < 80; }, 20s))
        << "the main window did not repaint dark: luminance " << mainBefore << " -> " << mainAfter;
    std::printf("journey: luminance of the main window %d -> %d, of the session window's toolbar %d -> %d\n", mainBefore,
                mainAfter, barBefore, barAfter);
    // The choice is the user's own setting, so the next start opens dark.
    EXPECT_TRUE(Eventually([&] { return config::SavedTheme(second_.settings) == "dark"; })) << ReadFile(second_.settings);
    keepPicture("second-main-window-dark", display, mainBox());
    keepPicture("second-session-window-dark", display, test::WindowOnScreen(display, session));
  });

  stage("both sign in to the account service and each computer appears on the other's grid", [&] {
    auto& ui = *second_.ui;
    // The second computer's own tile of the first goes first, so that what brings it back is the
    // account's list; and its remote access goes on, so that it can be listed too.
    ASSERT_TRUE(ui.Click(second_.win, "Remove", "button")) << ReadFile(second_.dump);
    ASSERT_TRUE(ui.WaitShows("No computers yet")) << ReadFile(second_.dump);
    ASSERT_TRUE(ui.Click(second_.win, "Allow remote access", "switch")) << ReadFile(second_.dump);
    ASSERT_TRUE(Eventually([&] { auto n = ui.Find("Allow remote access", "switch"); return n && n->role == "on"; }))
        << ReadFile(second_.dump);
    for (Computer* c : {&first_, &second_}) {
      SCOPED_TRACE("signing in on the " + c->name + " computer");
      ASSERT_NO_FATAL_FAILURE(signIn(*c));
    }
    // Each grid shows the other computer by its ID, on a tile of its own.
    EXPECT_TRUE(Eventually([&] { return onATile(*first_.ui, second_.ownID); }, 90s))
        << "the first computer's grid does not show the second (" << second_.ownID << ")\n" << ReadFile(first_.dump) << first_.log();
    EXPECT_TRUE(Eventually([&] { return onATile(*second_.ui, id); }, 90s))
        << "the second computer's grid does not show the first (" << id << ")\n" << ReadFile(second_.dump) << second_.log();
    for (const auto& n : second_.ui->Tree()) {
      if (n.kind == "tile" && n.role == id) firstName = n.text;
    }
    EXPECT_NE(firstName, "") << ReadFile(second_.dump);
    EXPECT_TRUE(first_.ui->WaitShows("1 computer")) << ReadFile(first_.dump);
    EXPECT_TRUE(second_.ui->WaitShows("1 computer")) << ReadFile(second_.dump);
    keepPicture("first-main-window-signed-in", first_.x.display(), test::WindowOnScreen(first_.x.display(), first_.win));
    keepPicture("second-main-window-signed-in", second_.x.display(), test::WindowOnScreen(second_.x.display(), second_.win));
  });

  stage("the first computer updates itself to a newer signed release, its service comes back and the second reconnects",
        [&] {
    auto& ui = *first_.ui;
    const std::string managerLog = root_ + "/var/log/service-manager.log";
    const std::string started = std::string(service::kServiceName) + ": started (pid ";
    auto starts = [&] {
      std::string log = ReadFile(managerLog);
      size_t n = 0;
      for (size_t at = 0; (at = log.find(started, at)) != std::string::npos; at++) n++;
      return n;
    };
    const size_t startsBefore = starts();
    ASSERT_GE(startsBefore, 1u) << ReadFile(managerLog);

    // The settings panel's About section offers the newer release; Update now, approved at the
    // administrator prompt, installs it, starts it and ends this window's process.
    auto gear = ui.Find("", "profile");
    ASSERT_TRUE(gear) << ReadFile(first_.dump);
    ui.Click(first_.win, *gear);
    ASSERT_TRUE(ui.WaitShows("Quillomar " + kNext + " is available", "text", 60s)) << ReadFile(first_.dump) << first_.log();
    ASSERT_TRUE(ui.Click(first_.win, "Update now", "button"));
    ASSERT_TRUE(Eventually([&] { return test::ProcessEnded(firstPID); }, 180s))
        << "the old version's window did not go\n" << ReadFile(first_.dump) << first_.log();
    EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(release_)) << "the installed program is not the new release";
    EXPECT_EQ(test::RunProgram({paths_.Exe(), "-version"}).out, "quillomar " + kNext + "\n");

    // The new version's main window opens from the installed file.
    ASSERT_TRUE(Eventually([&] {
      unsigned long w = ui.WaitWindow("Quillomar", 5s);
      pid_t p = w ? ui.WindowPID(w) : 0;
      if (p <= 0 || p == firstPID) return false;
      first_.win = w;
      firstPID = p;
      return true;
    }, 90s)) << "no main window of the new version\n" << first_.log();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(firstPID) + "/exe").string(), paths_.Exe());
    EXPECT_TRUE(ui.WaitShows("On. Reachable even when signed out, using the ID and password below.", "text", 60s))
        << ReadFile(first_.dump) << first_.log();
    EXPECT_TRUE(ui.Shows(id)) << "this computer's ID changed with the update\n" << ReadFile(first_.dump);

    // The background service was started again, from the new file, and hosts the console session.
    EXPECT_TRUE(Eventually([&] { return starts() > startsBefore; }, 60s)) << ReadFile(managerLog);
    EXPECT_TRUE(service::Running().value_or(false));
    EXPECT_TRUE(Eventually([&] { return platform::ServiceManagerRuns(paths_.Exe()).value_or(false); }, 30s))
        << ReadFile(managerLog);
    const std::string worker = fs::path(machine_).parent_path().string() + "/worker.log";
    ASSERT_TRUE(Eventually([&] { return ReadFile(worker).find("worker: serving as " + id) != std::string::npos; }, 60s))
        << ReadFile(worker);

    // On the second computer the session has ended; its window is closed, and the first
    // computer's tile (from the account's list, with its password) connects again.
    ASSERT_TRUE(sessionUI.WaitShows("Session ended", "text", 90s)) << ReadFile(second_.dump + ".2");
    ASSERT_TRUE(sessionUI.Click(session, "Close window", "button"));
    ASSERT_TRUE(Eventually([&] { return second_.ui->WaitWindow("First computer" + kDash + "Quillomar", 1s) == 0; }, 20s))
        << "the ended session's window did not close";
    auto& viewer = *second_.ui;
    std::optional<test::ShownNode> tile = viewer.Find(firstName, "tile");
    ASSERT_TRUE(tile) << ReadFile(second_.dump);
    std::optional<test::ShownNode> connect;
    for (const auto& n : viewer.Tree()) {
      if (n.kind == "button" && n.text == "Connect" && n.x >= tile->x && n.y >= tile->y && n.x + n.w <= tile->x + tile->w &&
          n.y + n.h <= tile->y + tile->h) {
        connect = n;
      }
    }
    ASSERT_TRUE(connect) << ReadFile(second_.dump);
    viewer.Click(second_.win, *connect);
    sessionUI = windowOf(second_, 4);
    session = viewer.WaitWindow(firstName + kDash + "Quillomar", 90s);
    ASSERT_NE(session, 0u) << "no session window again\n" << ReadFile(second_.dump) << second_.log();
    ASSERT_TRUE(sessionUI.WaitShows("Disconnect", "button", 30s)) << second_.log();
    viewer.Tool({"xdotool", "windowmove", std::to_string(session), "1130", "0"});
    ASSERT_NO_FATAL_FAILURE(showsFirstScreen(sessionUI, session, 4));
    EXPECT_TRUE(Eventually([&] { return std::regex_search(ReadFile(worker), std::regex("host: \"[^\"]+\" connected \\(Direct")); }, 30s))
        << ReadFile(worker);
    keepPicture("second-session-window-reconnected", second_.x.display(), test::WindowOnScreen(second_.x.display(), session));
  });

  stage("closing the windows ends both programs", [&] {
    second_.ui->Close(second_.win);
    EXPECT_EQ(second_.window.Wait(20s), 0) << second_.log();
    first_.ui->Close(first_.win);
    EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(firstPID); }, 20s)) << first_.log();
  });

  stage("the uninstaller window removes the program with this computer's data", [&] {
    const std::string userData = first_.home + "/.config/quillomar";
    ASSERT_TRUE(fs::exists(userData));
    test::Child remove = startAs(first_, paths_.Exe(), {"-uninstall"});
    auto& ui = *first_.ui;
    const unsigned long win = ui.WaitWindow("Remove Quillomar", 60s);
    ASSERT_NE(win, 0u) << first_.log();
    ASSERT_TRUE(ui.WaitShows("Remove Quillomar?", "text", 30s)) << first_.log() << ReadFile(first_.dump);
    const std::string data = "Also delete this computer's ID, password and saved computers";
    ASSERT_TRUE(ui.Click(win, data, "checkbox"));
    ASSERT_TRUE(Eventually([&] { auto n = ui.Find(data, "checkbox"); return n && n->role == "checked"; }));
    ASSERT_TRUE(ui.Click(win, "Remove", "button"));
    ASSERT_TRUE(ui.WaitShows("Quillomar has been removed", "text", 120s)) << first_.log() << ReadFile(first_.dump);
    EXPECT_TRUE(ui.Shows("This computer can no longer be reached with Quillomar."));
    ASSERT_TRUE(ui.Click(win, "Close", "button"));
    EXPECT_EQ(remove.Wait(20s), 0) << first_.log();
    // Gone: the program (once the uninstaller's own process has ended), its menu entry, its
    // registration, the service, and the computer's and the user's settings.
    EXPECT_TRUE(Eventually([&] { return test::ListTree(paths_.Dir).empty(); }, 60s)) << test::ListTree(paths_.Dir).size();
    EXPECT_FALSE(fs::exists(paths_.Shortcut));
    EXPECT_FALSE(setup::Registered(paths_));
    EXPECT_FALSE(service::Installed().value_or(true));
    EXPECT_FALSE(fs::exists(fs::path(machine_).parent_path()));
    EXPECT_FALSE(fs::exists(userData));
  });
}

}  // namespace
}  // namespace qm
