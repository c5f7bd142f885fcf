// Connecting from the main window of the real program to a real headless host over a loopback
// broker, typed and clicked as a person would: the refusals and failures reach the window as
// sentences, and a successful connection opens the session window and saves the computer,
// whose tile then shows the picture the session window took.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <regex>

#include "base/utf8.h"
#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "support/mosquitto.h"
#include "support/nft.h"
#include "support/screen_grab.h"
#include "support/settings_file.h"
#include "ui/session/preview_store.h"
#include "viewer/picture.h"
#include "driver.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class ConnectE2E : public ::testing::Test, protected TestScreen, protected WindowUser {
 protected:
  ConnectE2E() : WindowUser(x_, dump_) {}

  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
    // The settings written here and read by the programs share one root, so the same
    // data-protection keys seal and open them.
    root_ = dir_ / "root";
    setenv(platform::kRootVariable, root_.c_str(), 1);
    auto user = config::DefaultPath();
    ASSERT_TRUE(user.ok());
    userSettings_ = *user;
    ASSERT_EQ(WriteLocalSettings(userSettings_, broker_.TCPURL()), "");
    // This copy is not installed: the user dismissed the installer, so the main window opens.
    WriteFile((std::filesystem::path(userSettings_).parent_path() / "no-setup").string(), "");
    ASSERT_EQ(WriteLocalSettings(dir_ / "host.json", broker_.TCPURL()), "");
    ASSERT_EQ(WriteLocalSettings(dir_ / "viewer.json", broker_.TCPURL()), "");
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  std::map<std::string, std::string> env() const { return {{"DISPLAY", x_.display()}, {"QUILLOMAR_ROOT", root_}}; }

  // A headless host on host.json, its command line led by `prefix` (another group, say);
  // fills hostID_ and hostPassword_.
  void startHost(std::vector<std::string> prefix = {}) {
    prefix.insert(prefix.end(), {BuiltProgram("quillomar"), "-config", dir_ / "host.json", "-headless"});
    host_ = Child(prefix, env(), dir_ / "host.log");
    std::string log;
    ASSERT_TRUE(Eventually([&] {
      log = ReadFile(dir_ / "host.log");
      return log.find("Press Ctrl+C to stop.") != std::string::npos;
    }, 20s)) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("  ID:        ([0-9A-Z-]{23})\n  Password:  (\\S+)\n"))) << log;
    hostID_ = m[1];
    hostPassword_ = m[2];
  }

  // The main window, with `args` on its command line.
  void openWindow(std::vector<std::string> args = {}) {
    args.insert(args.begin(), BuiltProgram("quillomar"));
    auto e = env();
    e["QUILLOMAR_LAYOUT_DUMP"] = dump_;
    app_ = Child(args, e, dir_ / "window.txt");
    win_ = waitWindow("Quillomar");
    ASSERT_NE(win_, 0u) << ReadFile(dir_ / "window.txt");
    ASSERT_TRUE(Eventually([&] { return hasText("Connect to a computer"); }));
  }

  // Types an ID and a password into the form and clicks Connect.
  void connect(const std::string& id, const std::string& password) {
    fill(win_, 0, id);
    fill(win_, 1, password, bullets(password));
    clickIn(win_, find("Connect", "button"));
  }
  static std::string bullets(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) out += "\xE2\x80\xA2";
    return out;
  }
  // Waits until the form shows `text` in Bad.
  ::testing::AssertionResult showsFailure(const std::string& text, std::chrono::milliseconds within = 30s) {
    if (Eventually([&] { return shows(text, "Bad"); }, within)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window does not show " << text << "\n" << tree().dump(1);
  }

  // A node of `kind` inside the tile of `name` (with `text` when given); null when none.
  nlohmann::json inTile(const std::string& name, const std::string& kind, const std::string& text = "") {
    auto t = tree();
    Box tile{};
    bool found = false;
    for (const auto& n : t) {
      if (n.value("kind", "") == "tile" && n.value("text", "") == name) {
        tile = {n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]};
        found = true;
      }
    }
    if (!found) return nullptr;
    for (const auto& n : t) {
      int x = n["rect"][0], y = n["rect"][1], w = n["rect"][2], h = n["rect"][3];
      bool inside = x >= tile.x && y >= tile.y && x + w <= tile.x + tile.w && y + h <= tile.y + tile.h;
      if (inside && n.value("kind", "") == kind && (text.empty() || oneLine(n) == text)) return n;
    }
    return nullptr;
  }
  // The text the tile of `name` shows in Bad; empty when none.
  std::string badInTile(const std::string& name) {
    auto t = tree();
    for (const auto& tile : t) {
      if (tile.value("kind", "") != "tile" || tile.value("text", "") != name) continue;
      Box b{tile["rect"][0], tile["rect"][1], tile["rect"][2], tile["rect"][3]};
      for (const auto& n : t) {
        int x = n["rect"][0], y = n["rect"][1];
        if (n.value("kind", "") == "text" && n.value("slot", "") == "Bad" && x >= b.x && y >= b.y && x < b.x + b.w &&
            y < b.y + b.h) {
          return oneLine(n);
        }
      }
    }
    return "";
  }
  void clickInTile(const std::string& name, const std::string& kind, const std::string& text = "") {
    auto n = inTile(name, kind, text);
    ASSERT_FALSE(n.is_null()) << "no " << kind << " " << text << " on " << name << "\n" << tree().dump(1);
    clickIn(win_, {n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]});
  }
  // Saves a computer in the per-user settings, as an earlier session would have.
  void saveComputer(const std::string& name, const std::string& id, const std::string& password) {
    auto c = config::LoadScoped(userSettings_, false);
    ASSERT_TRUE(c.config) << c.error.Message();
    ASSERT_FALSE(c.config->SavePeer({name, id, password, {}}));
  }
  std::string previews() const { return (std::filesystem::path(userSettings_).parent_path() / "previews").string(); }
  // A picture of the computer's screen in the preview folder, as a session window leaves it.
  void savePicture(const std::string& id) {
    viewer::Picture pic;
    pic.W = 1280;
    pic.H = 720;
    pic.Pix.assign(size_t(pic.W) * size_t(pic.H) * 4, 0xC0);
    ui::PreviewStore store(previews());
    ASSERT_FALSE(store.Save(id, pic));
  }

  // The session window of `name` once it is on the screen (0 when it does not come), and
  // whether its layout tree (the process's second window writes it beside the main window's)
  // shows its Disconnect button.
  unsigned long waitSession(const std::string& name) {
    unsigned long id = waitWindow(name + " \xE2\x80\x94 Quillomar");
    if (id == 0) ADD_FAILURE() << "no session window for " << name << "\n" << ReadFile(dir_ / "window.txt");
    return id;
  }
  bool sessionShowsItsToolbar() const {
    return Eventually([&] {
      auto j = nlohmann::json::parse(ReadFile(dump_ + ".2"), nullptr, false);
      if (j.is_discarded()) return false;
      for (const auto& n : j) {
        if (n.value("kind", "") == "button" && n.value("text", "") == "Disconnect") return true;
      }
      return false;
    }, 20s);
  }
  bool hostSawTheViewerGo() const {
    return Eventually([&] { return ReadFile(dir_ / "host.log").find("disconnected") != std::string::npos; }, 20s);
  }
  static std::string hostName() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
  }

  std::optional<config::Peer> savedPeer(const std::string& id) {
    auto c = config::LoadScoped(userSettings_, false);
    if (!c.config) return std::nullopt;
    for (const auto& p : c.config->Peers()) {
      if (p.ID == id) return p;
    }
    return std::nullopt;
  }

  Mosquitto broker_;
  std::string root_, userSettings_;
  Child host_, app_;
  std::string hostID_, hostPassword_;
  unsigned long win_ = 0;
};

TEST_F(ConnectE2E, ATypedIDAndPasswordConnectAndTheComputerIsSaved) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(openWindow());
  const std::string raw = *identity::NormalizeID(hostID_);
  // The ID as a person may type it: lower case, with blanks between its groups.
  std::string typed = Utf8ToLower(hostID_);
  std::replace(typed.begin(), typed.end(), '-', ' ');

  connect(typed, "not-the-password");
  EXPECT_TRUE(showsFailure("Wrong password."));
  EXPECT_FALSE(savedPeer(raw).has_value());

  fill(win_, 1, hostPassword_, bullets(hostPassword_));
  fill(win_, 2, "Lab host");
  key("Return");  // Enter in the name field connects like the button
  const unsigned long session = waitSession("Lab host");
  ASSERT_NE(session, 0u);
  EXPECT_TRUE(sessionShowsItsToolbar()) << ReadFile(dump_ + ".2");
  auto p = savedPeer(raw);
  ASSERT_TRUE(p.has_value()) << ReadFile(userSettings_);
  EXPECT_EQ(p->Name, "Lab host");
  EXPECT_EQ(p->Password, hostPassword_);
  // The form is empty again, no text left in it, and the computer has its tile; the session
  // window's first picture (a few seconds in) reaches the tile.
  EXPECT_TRUE(Eventually([&] { return hasText("ID of the other computer", "field") && hasText("Its password", "field") &&
                                      hasText("Name (optional)", "field"); }));
  EXPECT_TRUE(node("Wrong password.").is_null());
  EXPECT_TRUE(Eventually([&] { return !inTile("Lab host", "image").is_null() && !inTile("Lab host", "text", "Last seen just now").is_null(); },
                         30s))
      << tree().dump(1);
  EXPECT_TRUE(std::filesystem::exists(ui::PreviewStore(previews()).path(raw)));

  // Closing the session window ends the connection; the main window stays.
  closeWindow(session);
  EXPECT_TRUE(hostSawTheViewerGo()) << ReadFile(dir_ / "host.log");
  EXPECT_TRUE(Eventually([&] {
    return tool({"xdotool", "search", "--onlyvisible", "--name", "^Lab host \xE2\x80\x94 Quillomar$"}).out.empty();
  }));
  EXPECT_TRUE(hasText("Your computers"));

  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

// The main window from the keyboard, as (what is tried, the keys, what must hold then), one step
// after another on one window: after the first click into the form no pointer is used.
TEST_F(ConnectE2E, TheKeyboardMovesThroughTheFormConnectsCancelsAndClosesWhatIsOnTop) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(openWindow());
  EXPECT_TRUE(programsWindow(win_));
  const std::string nobody = identity::FormatID(identity::Generate()->ID());
  const std::string ownPassword = config::LoadScoped(userSettings_, false).config->Password();
  auto text = [&](int n) { return field(n).value("text", ""); };
  auto focused = [&](const nlohmann::json& n) { return !n.is_null() && n.value("focused", false); };
  unsigned long session = 0;
  struct Step {
    const char* what;
    std::function<void()> keys;
    std::function<bool()> holds;
    const char* picture = nullptr;  // the window as it is then, kept to be looked at
  } steps[] = {
      {"Tab goes from the ID to the password and Shift+Tab back, selecting what the field holds",
       [&] {
         clickIn(win_, find("ID of the other computer", "field"));
         EXPECT_TRUE(Eventually([&] { return focused(field(0)); }));
         type("aa");
         key("Tab");
         type("bb");
         key("shift+Tab");
         type("cc");
       },
       [&] { return text(0) == "cc" && focused(field(0)) && text(1) == bullets("bb") && !focused(field(1)); }},
      {"Enter in the form connects",
       [&] {
         key("ctrl+a");
         type(nobody);
         key("Tab");
         type("whatever1");
         key("Return");
       },
       [&] { return shows("Connecting\xE2\x80\xA6", "Muted") && hasText("Cancel", "button"); }},
      {"Escape cancels the attempt", [&] { key("Escape"); },
       [&] { return hasText("Connect", "button") && !hasText("Connecting\xE2\x80\xA6"); }},
      {"Tab reaches Connect, marked as focused",
       [&] {
         key("shift+Tab");
         key("ctrl+a");
         type(hostID_);
         key("Tab");
         type(hostPassword_);
         key("Tab");
         key("Tab");
       },
       [&] {
         return text(0) == hostID_ && text(1) == bullets(hostPassword_) && focused(node("Connect", "button")) &&
                hasText("", "focus");
       },
       "keyboard-connect-focus"},
      {"Enter on Connect connects: the session window opens", [&] { key("Return"); },
       [&] { return (session = waitWindow(hostID_ + " \xE2\x80\x94 Quillomar")) != 0; }},
      {"Escape closes the settings panel",
       [&] {
         clickIn(win_, find("", "profile"));
         EXPECT_TRUE(Eventually([&] { return hasText("Appearance"); }));
         key("Escape");
       },
       [&] { return !hasText("Appearance") && hasText("Connect to a computer"); }},
      {"Escape leaves Set my own\xE2\x80\xA6 without saving",
       [&] {
         clickIn(win_, find("Set my own\xE2\x80\xA6", "button"));
         EXPECT_TRUE(Eventually([&] { return focused(node("New password (8 characters or more)", "field")); }));
         type("not saved 1");
         key("Escape");
       },
       [&] {
         return hasText("Set my own\xE2\x80\xA6", "button") && !hasText("Save password", "button") &&
                config::LoadScoped(userSettings_, false).config->Password() == ownPassword;
       }},
  };
  for (const Step& s : steps) {
    s.keys();
    ASSERT_TRUE(Eventually(s.holds, 30s)) << s.what << "\n" << tree().dump(1) << ReadFile(dir_ / "window.txt");
    if (s.picture) {
      const ScreenBox at = WindowOnScreen(x_.display(), win_);
      std::filesystem::create_directories(QM_RENDERS_DIR);
      EXPECT_TRUE(SavePNG(std::string(QM_RENDERS_DIR) + "/" + s.picture + ".png",
                          GrabScreen(x_.display(), at.x, at.y, at.w, at.h), at.w, at.h));
    }
    if (session) {
      // The session window is the program's too; it goes before the main window is used again.
      EXPECT_TRUE(programsWindow(session));
      ASSERT_TRUE(sessionShowsItsToolbar()) << ReadFile(dump_ + ".2");
      closeWindow(session);
      ASSERT_TRUE(hostSawTheViewerGo()) << ReadFile(dir_ / "host.log");
      ASSERT_TRUE(Eventually([&] {
        return tool({"xdotool", "search", "--onlyvisible", "--name", "^" + hostID_ + " \xE2\x80\x94 Quillomar$"}).out.empty();
      }));
      session = 0;
    }
  }
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

TEST_F(ConnectE2E, EveryRefusalAndFailureReachesTheForm) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(openWindow());
  // What cannot start says so at once.
  connect("ABCDE-FGHJK", "x");
  EXPECT_TRUE(showsFailure("The ID should be 20 characters long."));
  connect(hostID_, "");
  EXPECT_TRUE(showsFailure("Enter the other computer's password."));
  auto own = config::LoadScoped(userSettings_, false);
  ASSERT_TRUE(own.config);
  connect(identity::FormatID(own.config->Identity().ID()), "x");
  EXPECT_TRUE(showsFailure("That is this computer's own ID."));

  // Nobody answers for an ID that no host runs; Cancel stops the wait and says nothing.
  connect(identity::FormatID(identity::Generate()->ID()), "whatever1");
  ASSERT_TRUE(Eventually([&] { return shows("Connecting\xE2\x80\xA6", "Muted") && hasText("Cancel", "button"); }));
  clickIn(win_, find("Cancel", "button"));
  EXPECT_TRUE(Eventually([&] { return hasText("Connect", "button") && !hasText("Connecting\xE2\x80\xA6"); }));
  EXPECT_TRUE(node("That is this computer's own ID.").is_null());  // no text is left
  connect(identity::FormatID(identity::Generate()->ID()), "whatever1");
  EXPECT_TRUE(showsFailure(
      "No answer \xE2\x80\x94 check the ID, and that the app is running there with remote access turned on.", 60s));

  // Four wrong passwords from a probe and a fifth from the window lock the host; then even the
  // right password is refused.
  for (int i = 0; i < 4; i++) {
    RunResult r = RunProgram({BuiltProgram("quillomar"), "-config", dir_ / "viewer.json", "-probe", hostID_,
                              "-password", "wrong-again"},
                             env(), "", 60s);
    EXPECT_EQ(r.status, 2) << r.err;
  }
  connect(hostID_, "wrong-password");
  EXPECT_TRUE(showsFailure("Wrong password."));
  connect(hostID_, hostPassword_);
  EXPECT_TRUE(showsFailure(
      "Too many wrong passwords \xE2\x80\x94 that computer is refusing connections for a few minutes."));

  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

TEST_F(ConnectE2E, ASavedComputerNamedOnTheCommandLineConnectsWithItsSavedPassword) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::string raw = *identity::NormalizeID(hostID_);
  ASSERT_NO_FATAL_FAILURE(saveComputer("Lab", raw, hostPassword_));
  ASSERT_NO_FATAL_FAILURE(openWindow({"-connect", " lAB "}));
  // It connects with the saved password: the session window opens under the saved name, and
  // the form stays empty.
  const unsigned long session = waitSession("Lab");
  ASSERT_NE(session, 0u);
  EXPECT_TRUE(sessionShowsItsToolbar());
  EXPECT_TRUE(hasText("ID of the other computer", "field"));
  EXPECT_TRUE(hasText("Its password", "field"));
  EXPECT_EQ(badInTile("Lab"), "");
  EXPECT_NE(ReadFile(dir_ / "host.log").find("connected"), std::string::npos) << ReadFile(dir_ / "host.log");
  closeWindow(win_);  // closing the main window ends the process, session window and all
  EXPECT_EQ(app_.Wait(15s), 0);

  // A target that is no saved computer goes into the form as given.
  ASSERT_NO_FATAL_FAILURE(openWindow({"-connect", "Nowhere PC"}));
  EXPECT_TRUE(Eventually([&] { return hasText("Nowhere PC", "field"); }));
  EXPECT_TRUE(showsFailure("The ID should be 20 characters long."));
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

TEST_F(ConnectE2E, AnUnsavedComputerOnTheCommandLineIsSavedAndLearnsItsHostsName) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::string raw = *identity::NormalizeID(hostID_);
  ASSERT_NO_FATAL_FAILURE(openWindow({"-connect", Utf8ToLower(hostID_), "-password", hostPassword_}));
  // Not saved yet: the window is named by the formatted ID, and the computer is saved under
  // it until the session tells the host's own name.
  ASSERT_NE(waitSession(identity::FormatID(raw)), 0u);
  EXPECT_TRUE(Eventually([&] { return savedPeer(raw) && savedPeer(raw)->Name == hostName(); }, 20s))
      << ReadFile(userSettings_);
  EXPECT_EQ(savedPeer(raw)->Password, hostPassword_);
  EXPECT_TRUE(Eventually([&] { return !node(hostName(), "tile").is_null(); })) << tree().dump(1);
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

TEST_F(ConnectE2E, TilesShowTheirPicturesConnectRenameAndRemove) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  const std::string raw = *identity::NormalizeID(hostID_);
  const std::string old = identity::Generate()->ID();
  ASSERT_NO_FATAL_FAILURE(saveComputer("Lab", raw, hostPassword_));
  ASSERT_NO_FATAL_FAILURE(saveComputer("Old laptop", old, "its-password"));
  ASSERT_NO_FATAL_FAILURE(savePicture(raw));
  ASSERT_NO_FATAL_FAILURE(savePicture(old));
  ASSERT_NO_FATAL_FAILURE(openWindow());
  ASSERT_TRUE(Eventually([&] { return hasText("2 computers"); }));
  EXPECT_TRUE(Eventually([&] { return !inTile("Lab", "image").is_null() && !inTile("Lab", "text", "Last seen just now").is_null(); }))
      << tree().dump(1);

  // Connect from the tile, with the saved password: its session window opens.
  clickInTile("Lab", "button", "Connect");
  const unsigned long session = waitSession("Lab");
  ASSERT_NE(session, 0u);
  closeWindow(session);
  EXPECT_TRUE(hostSawTheViewerGo()) << ReadFile(dir_ / "host.log");

  // Rename in place: the pencil, a new name, Enter.
  clickInTile("Lab", "iconbutton");
  ASSERT_TRUE(Eventually([&] { return hasText("Lab", "field"); })) << tree().dump(1);
  ASSERT_TRUE(fill(win_, 3, "Lab bench"));
  key("Return");
  EXPECT_TRUE(Eventually([&] { return savedPeer(raw) && savedPeer(raw)->Name == "Lab bench"; })) << ReadFile(userSettings_);
  EXPECT_TRUE(Eventually([&] { return !node("Lab bench", "tile").is_null(); }));

  // Remove: the computer and its picture are gone.
  const std::string picture = ui::PreviewStore(previews()).path(old);
  ASSERT_TRUE(std::filesystem::exists(picture));
  clickInTile("Old laptop", "button", "Remove");
  EXPECT_TRUE(Eventually([&] { return node("Old laptop", "tile").is_null() && hasText("1 computer"); }));
  EXPECT_FALSE(savedPeer(old).has_value());
  EXPECT_FALSE(std::filesystem::exists(picture));

  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

TEST_F(ConnectE2E, NoRouteBetweenTheTwoComputersIsSaid) {
  // The host runs in a group of its own whose UDP goes nowhere: the handshake works over the
  // broker, but no ICE check ever gets through.
  const int gid = 40000 + int(getpid() % 20000);
  NftTable block("inet", "chain out { type filter hook output priority 0; meta skgid " + std::to_string(gid) +
                             " meta l4proto udp drop; }");
  ASSERT_TRUE(block.ok()) << block.error();
  ASSERT_NO_FATAL_FAILURE(startHost({"setpriv", "--regid", std::to_string(gid), "--clear-groups", "--"}));
  ASSERT_NO_FATAL_FAILURE(openWindow());
  connect(hostID_, hostPassword_);
  EXPECT_TRUE(showsFailure("Could not establish a direct connection between the two networks.", 80s));
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

// Light and Dark from the settings panel: the main window and an open session window both
// repaint at once, a click on the colours in use stores nothing, and the next start opens in
// the colours chosen.
TEST_F(ConnectE2E, TheColoursChosenInTheSettingsPanelRepaintEveryWindowAndLast) {
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_NO_FATAL_FAILURE(openWindow());
  connect(hostID_, hostPassword_);
  const unsigned long session = waitSession(hostID_);
  ASSERT_NE(session, 0u);
  // The computer is saved on connecting and again once the host's name arrives; the settings
  // file must have settled before it is compared below.
  const std::string raw = *identity::NormalizeID(hostID_);
  ASSERT_TRUE(Eventually([&] { return savedPeer(raw) && savedPeer(raw)->Name == hostName(); }, 20s))
      << ReadFile(userSettings_);
  // The session window beside the main window (both open at the screen's corner).
  tool({"xdotool", "windowsize", std::to_string(session), "640", "400"});
  tool({"xdotool", "windowmove", std::to_string(session), "1160", "0"});
  // The toolbar's background (Card) at the session window's top left corner.
  auto toolbar = [&] { return pixel(1160 + 3, 3); };
  ASSERT_TRUE(Eventually([&] { return toolbar() == 0xFFFFFFu; }, 20s)) << std::hex << toolbar();
  // The main window's Window colour, light, once it has redrawn what the session window left.
  EXPECT_TRUE(Eventually([&] { return pixel(1100, 700) == 0xF4F7FBu; }, 5s)) << std::hex << pixel(1100, 700);

  // The profile row opens the panel; Light, already in use, changes and stores nothing.
  clickIn(win_, find("", "profile"));
  ASSERT_TRUE(Eventually([&] { return hasText("Appearance"); }));
  struct stat before {};
  ASSERT_EQ(stat(userSettings_.c_str(), &before), 0);
  const std::string text = ReadFile(userSettings_);
  clickIn(win_, find("Light", "button"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(toolbar(), 0xFFFFFFu);
  struct stat after {};
  ASSERT_EQ(stat(userSettings_.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(userSettings_), text);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Dark: both windows repaint in the dark palette, and the choice is stored.
  clickIn(win_, find("Dark", "button"));
  EXPECT_TRUE(Eventually([&] { return toolbar() == 0x2D2D2Du; }, 20s)) << std::hex << toolbar();
  Box panel{};
  for (const auto& n : tree()) {
    if (n.value("kind", "") == "fill" && n.value("slot", "") == "Card" && n.value("radius", 0) == 12) {
      panel = {n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]};
    }
  }
  ASSERT_GT(panel.w, 0) << tree().dump(1);
  EXPECT_TRUE(Eventually([&] { return pixel(panel.x + 8, panel.cy()) == 0x2D2D2Du; })) << std::hex << pixel(panel.x + 8, panel.cy());
  EXPECT_TRUE(Eventually([&] {
    auto c = config::LoadScoped(userSettings_, false);
    return c.config && c.config->Theme() == "dark";
  }));

  // The next start opens dark (the old window's tree goes first, so the new one's is waited for).
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
  std::filesystem::remove(dump_);
  ASSERT_NO_FATAL_FAILURE(openWindow());
  EXPECT_TRUE(Eventually([&] { return pixel(1100, 700) == 0x1E1E1Eu; })) << std::hex << pixel(1100, 700);
  closeWindow(win_);
  EXPECT_EQ(app_.Wait(15s), 0);
}

}  // namespace
}  // namespace qm::test
