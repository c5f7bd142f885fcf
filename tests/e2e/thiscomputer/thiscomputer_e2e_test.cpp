// The this-computer card and the background-service section driven as a person would, with
// xdotool on an Xvfb display of the test's own: against the window's own host with a viewer
// and probes over a loopback broker, and against the service manager and the administrator
// prompt of an installed copy, the window running as a real standard user.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/config.h"
#include "config/paths.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "platform/services.h"
#include "platform/sessions.h"
#include "platform/time_scale.h"
#include "rendezvous/bus.h"
#include "rendezvous/handshake.h"
#include "service/control.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"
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

}  // namespace
}  // namespace qm
