// The this-computer card and the background-service section driven as a person would, with
// xdotool on an Xvfb display of the test's own: against the window's own host with a viewer
// and probes over a loopback broker, and against the service manager and the administrator
// prompt of an installed copy, the window running as a real standard user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "config/change.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "platform/services/sessions.h"
#include "platform/time_scale.h"
#include "rendezvous/bus.h"
#include "rendezvous/handshake.h"
#include "service/control.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/service_root.h"
#include "support/settings_file.h"
#include "support/testuser.h"
#include "support/window_driver.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "viewer/session.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Eventually;

// The last line a program wrote.
std::string lastLine(std::string t) {
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

class ThisComputerCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(x_.ok());
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    root_ = dir_ / "root";
    // The settings written here and read by the programs share one root, and so the keys that
    // seal their secrets.
    setenv(platform::kRootVariable, root_.c_str(), 1);
    settings_ = *config::DefaultPath();
    ASSERT_EQ(test::WriteLocalSettings(settings_, broker_.TCPURL()), "");
    ASSERT_EQ(test::WriteLocalSettings(dir_ / "viewer.json", broker_.TCPURL()), "");
    auto l = config::LoadScoped(settings_, false);
    ASSERT_TRUE(l.config);
    ASSERT_FALSE(l.config->SetAllowRemote(true));
    ASSERT_FALSE(l.config->Apply(config::Change{std::nullopt, true}));
    id_ = l.config->Identity().ID();
    env_ = {{"DISPLAY", x_.display()},
            {platform::kRootVariable, root_},
            {"QUILLOMAR_LAYOUT_DUMP", dir_ / "tree.json"},
            {"QUILLOMAR_CARDS_PROGRAM", test::BuiltProgram("quillomar")}};
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  std::string password() {
    auto l = config::LoadScoped(settings_, false);
    return l.config ? l.config->Password() : "";
  }
  test::RunResult probe(const std::string& pw) {
    return test::RunProgram({test::BuiltProgram("quillomar"), "-config", dir_ / "viewer.json", "-probe", id_, "-password", pw},
                            env_, "", 120s);
  }
  // The node of `kind` showing `text` on the same row as `on` (their middles a few pixels apart).
  std::optional<test::ShownNode> onRow(const test::ShownNode& on, const std::string& text, const std::string& kind) {
    for (const auto& n : ui_.Tree()) {
      if (n.kind == kind && n.text == text && std::abs(n.cy() - on.cy()) <= 4) return n;
    }
    return std::nullopt;
  }

  test::TempDir dir_;
  test::Xvfb x_;
  test::Mosquitto broker_;
  std::string root_, settings_, id_;
  std::map<std::string, std::string> env_;
  test::WindowDriver ui_{x_.display(), dir_ / "tree.json"};
};

TEST_F(ThisComputerCard, CopySwitchPasswordInputAndDisconnectAsAUserDoesThem) {
  test::Child window({test::BuiltProgram("ui_cards_window")}, env_, dir_ / "window.log");
  const unsigned long win = ui_.WaitWindow("Cards");
  ASSERT_NE(win, 0u) << test::ReadFile(dir_ / "window.log");
  ASSERT_TRUE(ui_.WaitShows("Online. Ready for connections with the ID and password below.", "text", 30s))
      << test::ReadFile(dir_ / "window.log");

  // Copy the ID: the button reads "Copied" for a second and a half, the clipboard holds the ID
  // with its dashes.
  const std::string shownID = identity::FormatID(id_);
  auto idText = ui_.Find(shownID);
  ASSERT_TRUE(idText);
  auto copy = onRow(*idText, "Copy", "button");
  ASSERT_TRUE(copy);
  const auto clicked = std::chrono::steady_clock::now();
  ui_.Click(win, *copy);
  ASSERT_TRUE(Eventually([&] { return onRow(*idText, "Copied", "button").has_value(); }));
  EXPECT_TRUE(Eventually([&] { return ui_.Tool({"xclip", "-o", "-selection", "clipboard"}).out == shownID; }));
  ASSERT_TRUE(Eventually([&] { return onRow(*idText, "Copy", "button").has_value(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 1500ms);

  // A viewer connects: it is listed with a Disconnect button, and its input reaches the desktop.
  auto bus = rendezvous::NewBus({broker_.TCPURL()});
  struct CloseBus {
    rendezvous::Bus& b;
    ~CloseBus() { b.Close(); }
  } closeBus{*bus};
  auto s = viewer::Connect(Context::Background().WithTimeout(60s), *bus, {}, false, id_, password(), "e2e-viewer");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  viewer::Session& session = **s;
  ASSERT_TRUE(ui_.WaitShows("CONNECTED NOW"));
  ASSERT_TRUE(ui_.WaitShows("e2e-viewer"));
  EXPECT_TRUE(ui_.Shows("Someone is connected to this computer."));
  ASSERT_TRUE(Eventually([&] { return session.Info().second >= 1 && session.Info().first.AllowInput; }));
  test::XClient pointer(x_.display());
  ASSERT_TRUE(pointer.ok());
  int px = -1, py = -1;
  unsigned mask = 0;
  session.MouseMove(0.5f, 0.25f);
  EXPECT_TRUE(Eventually([&] {
    pointer.Pointer(&px, &py, &mask);
    return std::abs(px - 959) <= 1 && std::abs(py - 269) <= 1;
  })) << px << "," << py;

  // Viewers may no longer use the mouse and keyboard: stored, told to the viewer, and its
  // pointer moves are dropped on this desktop.
  ASSERT_TRUE(ui_.Click(win, "Let viewers use the mouse and keyboard", "checkbox"));
  ASSERT_TRUE(Eventually([&] {
    auto box = ui_.Find("Let viewers use the mouse and keyboard", "checkbox");
    return box && box->role == "unchecked";
  }));
  ASSERT_TRUE(Eventually([&] { return !session.Info().first.AllowInput; }));
  EXPECT_FALSE(config::LoadScoped(settings_, false).config->AllowInput());
  int bx = -1, by = -1;
  pointer.Pointer(&bx, &by, &mask);
  session.MouseMove(0.1f, 0.1f);
  std::this_thread::sleep_for(500ms);
  pointer.Pointer(&px, &py, &mask);
  EXPECT_EQ(px, bx);
  EXPECT_EQ(py, by);

  // Disconnect ends the viewer's session, and its row goes.
  ASSERT_TRUE(ui_.Click(win, "Disconnect", "button"));
  EXPECT_TRUE(session.Done().WaitFor(15s));
  EXPECT_TRUE(Eventually([&] { return !ui_.Shows("e2e-viewer") && !ui_.Shows("CONNECTED NOW"); }));

  // A new password: the old one is refused, the new one (shown in clear now) accepted.
  const std::string old = password();
  ASSERT_TRUE(ui_.Click(win, "Generate new", "button"));
  ASSERT_TRUE(Eventually([&] { return password() != old; }));
  const std::string fresh = password();
  EXPECT_TRUE(ui_.WaitShows(fresh));
  auto refused = probe(old);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(lastLine(refused.err), "connect failed: " + rendezvous::Reject("bad_password").Message());
  auto accepted = probe(fresh);
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;

  // Remote access off: the status says so and a probe with the right password finds nobody.
  ASSERT_TRUE(ui_.Click(win, "Allow remote access", "switch"));
  ASSERT_TRUE(ui_.WaitShows("Remote access is off. Nobody can connect to this computer."));
  EXPECT_FALSE(config::LoadScoped(settings_, false).config->AllowRemote());
  auto off = probe(fresh);
  EXPECT_EQ(off.status, 2);
  EXPECT_EQ(lastLine(off.err), "connect failed: " + rendezvous::ErrNoAnswer.Message());

  ui_.Close(win);
  EXPECT_EQ(window.Wait(15s), 0) << test::ReadFile(dir_ / "window.log");
}

// The settings panel's background-service section and the card in the service's mode, in the
// main window of an installed copy of the program in root's folders, running as a real standard
// user (the test account), with the service manager as the root process that also answers its
// administrator prompts.
class ServiceSection : public test::ServiceRootTest {
 protected:
  void SetUp() override {
    ServiceRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x_.ok());
    // The user's own settings name a broker that is never there: nothing leaves the machine.
    home_ = root_ + "/home/" + user_->name;
    std::string made = test::AsUser(*user_, [] {
      auto path = config::DefaultPath();
      if (!path.ok()) return path.error().Message();
      std::string made = test::WriteLocalSettings(*path, "tcp://127.0.0.1:1");
      if (!made.empty()) return made;
      auto l = config::LoadScoped(*path, false);
      return l.config && !l.config->SetAllowRemote(true) ? std::string() : std::string("cannot switch remote access on");
    });
    ASSERT_EQ(made, "");
    dump_ = home_ + "/tree.json";
    env_ = {{"DISPLAY", x_.display()},
            {"HOME", home_},
            {platform::kRootVariable, root_},
            {platform::kTimeScaleVariable, "0.05"},
            {"QUILLOMAR_LAYOUT_DUMP", dump_}};
  }
  void TearDown() override {
    if (relaunched_ > 0 && !test::ProcessEnded(relaunched_)) kill(relaunched_, SIGKILL);
    ServiceRootTest::TearDown();
  }

  void policy(const std::string& answer) { ServiceRootTest::policy(user_->name + " " + answer + "\n"); }
  test::Child window(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user_->uid),
                                     "--regid=" + std::to_string(user_->gid), "--clear-groups", "--", program_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Child(argv, env_, dir_ / "window.log");
  }
  // The command line of a process, one argument an element.
  static std::vector<std::string> commandLine(pid_t pid) {
    const std::string raw = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> out;
    for (size_t at = 0; at < raw.size();) {
      const size_t end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    return out;
  }
  // "Restart Quillomar" ends `first` and starts the window anew, which `win` then is.
  void restart(test::WindowDriver& ui, test::Child& first, unsigned long& win) {
    ASSERT_TRUE(ui.Click(win, "Restart Quillomar", "button"));
    EXPECT_EQ(first.Wait(15s), 0) << log();
    ASSERT_TRUE(Eventually([&] {
      win = ui.WaitWindow("Quillomar", 1s);
      relaunched_ = win ? ui.WindowPID(win) : 0;
      return relaunched_ > 0 && relaunched_ != first.pid();
    }, 30s));
  }
  // The settings panel, opened from the profile row and closed with its button.
  void openPanel(test::WindowDriver& ui, unsigned long win) {
    ASSERT_TRUE(ui.Click(win, "", "profile")) << log();
    ASSERT_TRUE(ui.WaitShows("Appearance")) << log();
  }
  void closePanel(test::WindowDriver& ui, unsigned long win) {
    ASSERT_TRUE(ui.Click(win, "Close", "button"));
    ASSERT_TRUE(Eventually([&] { return !ui.Shows("Appearance"); }));
  }
  bool running() { return service::Running().value_or(false); }
  uint32_t servicePID() {
    auto s = service::openService(platform::kServiceQueryStatus);
    return s.ok() ? s->service->QueryStatus().value_or(platform::ServiceStatus{}).ProcessID : 0u;
  }
  std::string machinePassword() {
    auto l = config::LoadScoped(machine_, true);
    return l.config ? l.config->Password() : "";
  }
  std::string log() { return test::ReadFile(dir_ / "window.log"); }

  test::Xvfb x_;
  std::string home_, dump_;
  std::map<std::string, std::string> env_;
  pid_t relaunched_ = 0;
};

TEST_F(ServiceSection, InstallRestartSwitchSaveAndRemoveThroughThePrompt) {
  const std::string kDeclined = "The administrator prompt was declined.";
  test::WindowDriver ui(x_.display(), dump_);
  test::Child first = window();
  unsigned long win = ui.WaitWindow("Quillomar");
  ASSERT_NE(win, 0u) << log();

  // Not installed: the window hosts by itself and its settings panel offers the service.
  ASSERT_TRUE(ui.WaitShows("Going online\xE2\x80\xA6")) << log();
  ASSERT_NO_FATAL_FAILURE(openPanel(ui, win));
  ASSERT_TRUE(ui.WaitShows("Reach this computer when signed out")) << log();
  ASSERT_TRUE(ui.Shows("Install background service\xE2\x80\xA6", "button"));

  // Declined at the prompt: nothing is installed and the failure shows in Bad.
  policy("decline");
  ASSERT_TRUE(ui.Click(win, "Install background service\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui.WaitShows(kDeclined)) << log();
  EXPECT_EQ(ui.Find(kDeclined)->slot, "Bad");
  EXPECT_FALSE(service::Installed().value_or(true));

  // Approved: the copy installs and starts the service; the window sees it and asks for a restart.
  policy("approve");
  ASSERT_TRUE(ui.Click(win, "Install background service\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui.WaitShows("Background service installed. Restart Quillomar to begin using it.", "text", 60s)) << log();
  EXPECT_TRUE(ui.Shows("Reach this computer when signed out"));
  EXPECT_FALSE(ui.Shows(kDeclined));
  EXPECT_TRUE(running());
  EXPECT_TRUE(fs::exists(machine_));

  // Restarting starts the window again, now in the service's mode.
  ASSERT_NO_FATAL_FAILURE(restart(ui, first, win));
  ASSERT_TRUE(ui.WaitShows("On. Reachable even when signed out, using the ID and password below.")) << log();
  ASSERT_NO_FATAL_FAILURE(openPanel(ui, win));
  ASSERT_TRUE(ui.WaitShows("Unattended access")) << log();
  ASSERT_TRUE(ui.Shows("Remove background service\xE2\x80\xA6", "button"));
  ASSERT_NO_FATAL_FAILURE(closePanel(ui, win));
  EXPECT_EQ(ui.Find("Allow remote access", "switch")->role, "on");
  EXPECT_FALSE(ui.Shows("CONNECTED NOW"));

  // The switch stops and starts the service: a signed-in user may, without a prompt.
  policy("decline");
  ASSERT_TRUE(ui.Click(win, "Allow remote access", "switch"));
  ASSERT_TRUE(ui.WaitShows("Off. The background service is installed but not accepting connections."));
  EXPECT_TRUE(Eventually([&] { return !running(); }, 20s));
  ASSERT_TRUE(ui.Click(win, "Allow remote access", "switch"));
  ASSERT_TRUE(ui.WaitShows("On. Reachable even when signed out, using the ID and password below."));
  EXPECT_TRUE(Eventually([&] { return running(); }, 20s));
  EXPECT_TRUE(Eventually([&] { return ui.Find("Allow remote access", "switch")->role == "on"; }));

  // A new password for the machine-wide settings, which only an administrator may write: handed
  // to the elevated step. Declined, nothing changes.
  const std::string before = machinePassword();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(ui.Click(win, "Generate new", "button"));
  ASSERT_TRUE(ui.WaitShows("The password was not changed: the administrator prompt was declined.", "text", 30s)) << log();
  EXPECT_EQ(ui.Find("The password was not changed: the administrator prompt was declined.")->slot, "Bad");
  EXPECT_EQ(machinePassword(), before);
  // Approved, the change is saved by the elevated step and the service restarted to read it.
  policy("approve");
  const uint32_t pid = servicePID();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(ui.Click(win, "Generate new", "button"));
  ASSERT_TRUE(Eventually([&] { return machinePassword() != before; }, 30s)) << log();
  const std::string fresh = machinePassword();
  ASSERT_TRUE(ui.WaitShows(fresh, "text", 30s));  // shown in clear once stored
  EXPECT_TRUE(Eventually([&] { return running() && servicePID() != 0 && servicePID() != pid; }, 30s));
  EXPECT_FALSE(ui.Shows("Saving\xE2\x80\xA6 Windows may ask for administrator approval."));
  EXPECT_FALSE(ui.Shows("The password was not changed: the administrator prompt was declined."));
  // No change file is left in the user's settings folder.
  for (const auto& e : fs::directory_iterator(home_ + "/.config/quillomar")) {
    EXPECT_NE(e.path().filename().string().rfind("change-", 0), 0u) << e.path();
  }

  // Removing asks the prompt too: declined, then approved, after which the window asks for a restart.
  ASSERT_NO_FATAL_FAILURE(openPanel(ui, win));
  policy("decline");
  ASSERT_TRUE(ui.Click(win, "Remove background service\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui.WaitShows(kDeclined)) << log();
  EXPECT_TRUE(service::Installed().value_or(false));
  policy("approve");
  ASSERT_TRUE(ui.Click(win, "Remove background service\xE2\x80\xA6", "button"));
  ASSERT_TRUE(ui.WaitShows("Background service removed. Restart Quillomar to finish.", "text", 60s)) << log();
  EXPECT_FALSE(service::Installed().value_or(true));
  EXPECT_TRUE(ui.Shows("Unattended access"));

  ui.Close(win);
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(relaunched_); }, 15s)) << log();

  // Every step that needed an administrator went through the prompt, the switches through none.
  std::vector<std::string> prompts;
  std::istringstream lines(test::ReadFile(root_ + "/var/log/service-manager.log"));
  std::smatch m;
  const std::regex prompt("elevation: (declined|approved) for uid " + std::to_string(user_->uid) + " .*quillomar (-install-service|-uninstall-service|-config \\S+ -apply-settings)");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, prompt)) prompts.push_back(m[1].str() + " " + m[2].str().substr(m[2].str().rfind(' ') + 1));
  }
  EXPECT_EQ(prompts, (std::vector<std::string>{"declined -install-service", "approved -install-service",
                                               "declined -apply-settings", "approved -apply-settings",
                                               "declined -uninstall-service", "approved -uninstall-service"}));
}

// A window started with a settings file of its own (-config FILE, for a broker of one's own)
// keeps it: the service it installs hosts with FILE's identity and brokers, the ID the card
// shows, and Restart starts the window with FILE again.
TEST_F(ServiceSection, AWindowWithItsOwnSettingsFileInstallsTheServiceWithThemAndRestartsWithThem) {
  const std::string own = home_ + "/own broker.json", broker = "tcp://127.0.0.1:2";
  const std::string id = test::AsUser(*user_, [&] {
    std::string made = test::WriteLocalSettings(own, broker);
    if (!made.empty()) return made;
    auto l = config::LoadScoped(own, false);
    return l.config ? identity::FormatID(l.config->Identity().ID()) : l.error.Message();
  });
  ASSERT_EQ(id.size(), 23u) << id;
  ASSERT_FALSE(fs::exists(machine_));

  test::WindowDriver ui(x_.display(), dump_);
  test::Child first = window({"-config", own});
  unsigned long win = ui.WaitWindow("Quillomar");
  ASSERT_NE(win, 0u) << log();
  ASSERT_TRUE(ui.WaitShows(id)) << log();
  ASSERT_NO_FATAL_FAILURE(openPanel(ui, win));
  policy("approve");
  ASSERT_TRUE(ui.Click(win, "Install background service\xE2\x80\xA6", "button")) << log();
  ASSERT_TRUE(ui.WaitShows("Background service installed. Restart Quillomar to begin using it.", "text", 60s)) << log();

  // The machine-wide settings are FILE's: the same ID, the same broker.
  auto machine = config::LoadScoped(machine_, true);
  ASSERT_TRUE(machine.config) << machine.error.Message();
  EXPECT_EQ(identity::FormatID(machine.config->Identity().ID()), id);
  EXPECT_EQ(machine.config->Brokers(), std::vector<std::string>{broker});

  ASSERT_NO_FATAL_FAILURE(restart(ui, first, win));
  const std::vector<std::string> args = commandLine(relaunched_);
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()), (std::vector<std::string>{"-config", own}));
  ASSERT_TRUE(ui.WaitShows("On. Reachable even when signed out, using the ID and password below.")) << log();
  EXPECT_TRUE(ui.Shows(id));
  ui.Close(win);
  EXPECT_TRUE(Eventually([&] { return test::ProcessEnded(relaunched_); }, 15s)) << log();
}

}  // namespace
}  // namespace qm
