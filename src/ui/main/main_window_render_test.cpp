// The main window for real under Xvfb, drawn by OpenGL (Mesa's software renderer) and read
// back, in both themes at both densities: kept as PNGs under the build tree (ui-renders/) for a
// person to look at, with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "identity/identity.h"
#include "platform/folders.h"
#include "rendezvous/handshake.h"
#include "rtc/pipe.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xvfb_suite.h"
#include "ui/kit/render_testing.h"
#include "ui/main/main_render_testing.h"
#include "ui/kit/window.h"
#include "ui/main/main_window.h"
#include "ui/session/preview_store.h"
#include "viewer/picture.h"

namespace qm::ui {
namespace {

using testing::desktop;
using testing::hex;
using testing::kStill;
using testing::near;
using testing::pixelOf;
using testing::render;
using testing::renderMain;
using testing::Saved;
using testing::Shot;

class Renders : public testing::RenderSuite {};

// The bottom bar's divider: the one from the window's left edge (the cards' own are inset).
const Node* bottomDivider(const Tree& t) {
  const Node* low = nullptr;
  for (const Node* n : t.All("divider")) {
    if (n->rect.min.x == 0 && (!low || n->rect.min.y > low->rect.min.y)) low = n;
  }
  return low;
}

const Node* cardAt(const Tree& t, int x) {
  for (const Node* f : t.All("fill")) {
    if (f->slot == Slot::Card && f->rect.min.x <= x && x < f->rect.max.x) return f;
  }
  return nullptr;
}

TEST_P(Renders, MainWindowWide) {
  Shot s = renderMain({1120, 760}, scale(), [](Manager& m) {
    m.idEditor.SetText("ABCDE-FGHJK-MNPQR-STVWX");
    m.pwField.SetText("hunter22");
  });
  ASSERT_FALSE(s.pixels.empty());
  EXPECT_EQ(s.size, (Point{dp(1120), dp(760)}));
  ASSERT_TRUE(WritePNG(name("main-wide"), s.pixels, s.size));
  const Palette& p = pal();
  // The side column in Sidebar, its 1 dp line in Line, the main column in Window.
  EXPECT_TRUE(near(s.at(dp(8), dp(400)), p.Sidebar())) << hex(s.at(dp(8), dp(400)));
  EXPECT_TRUE(near(s.at(dp(376), dp(400)), p.Line())) << hex(s.at(dp(376), dp(400)));
  EXPECT_TRUE(near(s.at(dp(1100), dp(700)), p.Window())) << hex(s.at(dp(1100), dp(700)));
  // The connect form's card, its Connect button and typed text.
  const Node* card = cardAt(s.tree, dp(20));
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(near(s.at(card->rect.min.x + dp(6), card->rect.min.y + card->rect.H() / 2), p.Card()));
  const Node* connect = s.tree.Find("Connect", "button");
  ASSERT_NE(connect, nullptr);
  EXPECT_TRUE(card->rect.Contains(connect->rect));
  EXPECT_TRUE(near(s.at(connect->rect.min.x + dp(5), connect->rect.min.y + connect->rect.H() / 2), p.Accent()));
  ASSERT_NE(s.tree.Find("ABCDE-FGHJK-MNPQR-STVWX", "field"), nullptr);
  ASSERT_NE(s.tree.Find("\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2",
                        "field"),
            nullptr);
  const Node* title = s.tree.Find("Connect to a computer", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->font, "Inter Tight SemiBold");
  EXPECT_EQ(title->sp, 16);
  const Node* name = s.tree.Find("Quillomar", "text");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->sp, 22);
  // The bottom bar's divider runs across the side column only.
  const Node* divider = bottomDivider(s.tree);
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(divider->rect.W(), dp(376));
  EXPECT_TRUE(near(s.at(dp(100), divider->rect.min.y), p.Line(), 6));
  EXPECT_TRUE(near(s.at(dp(100), divider->rect.max.y + dp(3)), p.Sidebar()));
  // The saved computers' title heads the main column.
  const Node* grid = s.tree.Find("Your computers", "text");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->rect.min.x, dp(376) + std::max(1, dp(1)) + dp(22));
}

// The card of the section whose title is `title`: the innermost Card fill around it.
const Node* cardOf(const Tree& t, const std::string& title) {
  const Node* text = t.Find(title, "text");
  if (!text) return nullptr;
  const Node* best = nullptr;
  for (const Node* f : t.All("fill")) {
    if (f->slot == Slot::Card && f->rect.Contains(text->rect) && (!best || best->rect.Contains(f->rect))) best = f;
  }
  return best;
}

TEST_P(Renders, MainWindowSideColumnWholeWithThisComputerAndTheInstallCard) {
  ManagerOps ops;
  ops.InstallApp = [] {};
  Shot s = renderMain({1120, 1240}, scale(), nullptr, ops);
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("main-side"), s.pixels, s.size));
  const Palette& p = pal();
  // In order down the side column, each in a card of its own 14 dp below the one before:
  // the connect form, this computer, the install card; then the footer.
  const char* titles[] = {"Connect to a computer", "This computer", "Install Quillomar"};
  int above = 0;
  for (const char* title : titles) {
    SCOPED_TRACE(title);
    const Node* c = cardOf(s.tree, title);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rect.min.x, dp(16));
    EXPECT_EQ(c->rect.max.x, dp(376 - 16));
    if (above) {
      EXPECT_EQ(c->rect.min.y, above + 2 * dp(7));  // 7 dp below the one, 7 above the next
    }
    above = c->rect.max.y;
    EXPECT_TRUE(near(s.at(c->rect.min.x + dp(5), c->rect.min.y + c->rect.H() / 2), p.Card()))
        << hex(s.at(c->rect.min.x + dp(5), c->rect.min.y + c->rect.H() / 2));
  }
  // This computer's ID and the install button are drawn in their cards.
  const Node* own = cardOf(s.tree, "This computer");
  const Node* install = s.tree.Find("Install\xE2\x80\xA6", "button");
  ASSERT_NE(install, nullptr);
  EXPECT_TRUE(cardOf(s.tree, "Install Quillomar")->rect.Contains(install->rect));
  const Node* allow = s.tree.Find("Allow remote access", "text");
  ASSERT_NE(allow, nullptr);
  EXPECT_TRUE(own->rect.Contains(allow->rect));
  const Node* foot = nullptr;  // wrapped: its text holds line breaks
  for (const Node* n : s.tree.All("text")) {
    if (n->text.rfind("Connections are encrypted end to end", 0) == 0) foot = n;
  }
  ASSERT_NE(foot, nullptr);
  EXPECT_EQ(foot->rect.min.y, above + 2 * dp(7));
  EXPECT_LE(foot->rect.max.x, dp(376 - 16));
}

TEST_P(Renders, MainWindowNarrow) {
  Shot s = renderMain({820, 760}, scale(), [](Manager& m) {
    m.idEditor.SetText("ABCDE-FGHJK-MNPQR-STVWX");
    m.attemptErr = "Enter the other computer's password.";
  });
  ASSERT_FALSE(s.pixels.empty());
  EXPECT_EQ(s.size, (Point{dp(820), dp(760)}));
  ASSERT_TRUE(WritePNG(name("main-narrow"), s.pixels, s.size));
  const Palette& p = pal();
  // One column on the Window colour: no side column.
  EXPECT_TRUE(near(s.at(dp(8), dp(400)), p.Window())) << hex(s.at(dp(8), dp(400)));
  for (const Node* f : s.tree.All("fill")) EXPECT_NE(f->slot, Slot::Sidebar);
  // The form in one row, its status below it in Bad.
  Rect id = s.tree.Find("ABCDE-FGHJK-MNPQR-STVWX", "field")->rect;
  Rect pw = s.tree.Find("Its password", "field")->rect;
  EXPECT_EQ(id.min.y, pw.min.y);
  const Node* status = s.tree.Find("Enter the other computer's password.", "text");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->slot, Slot::Bad);
  EXPECT_GT(status->rect.min.y, id.max.y);
  bool badInk = false;  // some pixel of the status text is drawn in Bad
  for (int x = status->rect.min.x; x < status->rect.max.x && !badInk; x++) {
    for (int y = status->rect.min.y; y < status->rect.max.y && !badInk; y++) badInk = near(s.at(x, y), p.Bad(), 24);
  }
  EXPECT_TRUE(badInk);
  // The bottom bar runs across the whole window at its bottom.
  const Node* divider = bottomDivider(s.tree);
  ASSERT_NE(divider, nullptr);
  EXPECT_EQ(divider->rect.W(), dp(820));
  EXPECT_TRUE(near(s.at(dp(400), divider->rect.min.y), p.Line(), 6));
  const Node* profile = s.tree.Find("", "profile");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile->rect.max.y, s.size.y);
  EXPECT_EQ(profile->rect.W(), dp(820));
}

// The tile of `name` and a node of `kind` inside it whose text is `text` (any when empty).
const Node* tileNamed(const Tree& t, const std::string& name) { return t.Find(name, "tile"); }
const Node* inTile(const Tree& t, const Node* tile, const std::string& kind, const std::string& text = "") {
  for (const Node* n : t.All(kind)) {
    std::string shown = n->text;
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    if (tile->rect.Contains(n->rect) && (text.empty() || shown == text)) return n;
  }
  return nullptr;
}

TEST_P(Renders, SavedComputersWide) {
  std::vector<Saved> saved = {
      {"Office", "pw-office", desktop(1280, 720), std::chrono::hours(3)},
      {"Living room PC", "", std::nullopt},
      {"Studio", "pw-studio", desktop(1024, 768), std::chrono::hours(24 * 40)},
      {"Workstation in the basement next to the boiler", "pw", desktop(1920, 1080), std::chrono::minutes(12)},
      {"Lab", "pw-lab", std::nullopt},
  };
  Shot s = renderMain({1280, 900}, scale(), [&](Manager& m) {
    // The attempt for "Studio" runs (its connector waits until the window goes).
    m.connector = [](const Context& ctx, const std::string&, const std::string&) -> Result<std::unique_ptr<viewer::Session>> {
      ctx.Done().Wait();
      return ctx.Err();
    };
    m.startConnect(saved[2].id, "pw-studio", "", true);
  }, {}, &saved);
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("saved-wide"), s.pixels, s.size));
  const Palette& p = pal();
  EXPECT_NE(s.tree.Find("5 computers", "text"), nullptr);
  auto tiles = s.tree.All("tile");
  ASSERT_EQ(tiles.size(), 5u);
  // 859 dp of main column: three columns 14 dp apart, the last row of two starting at the left.
  const int w = tiles[0]->rect.W();
  EXPECT_NEAR(w, (dp(1280) - dp(376) - std::max(1, dp(1)) - 2 * dp(22) - 2 * dp(14)) / 3, 1);
  EXPECT_EQ(tiles[1]->rect.min.x, tiles[0]->rect.max.x + dp(14));
  EXPECT_EQ(tiles[3]->rect.min.x, tiles[0]->rect.min.x);
  EXPECT_EQ(tiles[3]->rect.min.y, tiles[0]->rect.max.y + dp(14));
  for (const Node* t : tiles) EXPECT_EQ(t->rect.W(), w);

  // Office: its picture, contained and centred in the 16:9 box, and when it was last seen.
  const Node* office = tileNamed(s.tree, "Office");
  ASSERT_NE(office, nullptr);
  const Node* img = inTile(s.tree, office, "image");
  ASSERT_NE(img, nullptr);
  EXPECT_NEAR(img->rect.W(), w, 1);  // 16:9 into w × (w × 9 / 16)
  EXPECT_NEAR(img->rect.min.x - office->rect.min.x, office->rect.max.x - img->rect.max.x, 1);
  const viewer::Picture& pic = *saved[0].picture;
  for (auto [fx, fy] : {std::pair{0.1f, 0.1f}, {0.5f, 0.5f}, {0.9f, 0.85f}}) {
    int x = img->rect.min.x + int(fx * float(img->rect.W())), y = img->rect.min.y + int(fy * float(img->rect.H()));
    auto want = pixelOf(pic, int(fx * float(pic.W)), int(fy * float(pic.H)));
    EXPECT_TRUE(near(s.at(x, y), Color{want[0], want[1], want[2], 255}, 24)) << hex(s.at(x, y)) << " at " << fx << "," << fy;
  }
  // Its rounded top corner shows what lies around the tile.
  EXPECT_TRUE(near(s.at(office->rect.min.x, office->rect.min.y), p.Window(), 8)) << hex(s.at(office->rect.min.x, office->rect.min.y));
  const Node* seen = inTile(s.tree, office, "text", "Last seen 3 hours ago");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->slot, Slot::Muted);
  EXPECT_NE(inTile(s.tree, office, "text", identity::FormatID(saved[0].id)), nullptr);
  EXPECT_NE(inTile(s.tree, tileNamed(s.tree, "Studio"), "text", "Connecting\xE2\x80\xA6"), nullptr);
  EXPECT_NE(inTile(s.tree, tileNamed(s.tree, "Studio"), "button", "Cancel"), nullptr);
  EXPECT_TRUE(inTile(s.tree, office, "button", "Connect")->disabled);
  EXPECT_TRUE(inTile(s.tree, office, "button", "Remove")->disabled);

  // Living room: the placeholder on Preview, its screen drawn in Control.
  const Node* living = tileNamed(s.tree, "Living room PC");
  ASSERT_NE(living, nullptr);
  EXPECT_EQ(inTile(s.tree, living, "image"), nullptr);
  EXPECT_NE(inTile(s.tree, living, "text", "Not connected yet"), nullptr);
  EXPECT_NE(inTile(s.tree, living, "text", "No picture yet"), nullptr);
  EXPECT_TRUE(near(s.at(living->rect.min.x + dp(20), living->rect.min.y + dp(20)), p.Preview())) << hex(s.at(living->rect.min.x + dp(20), living->rect.min.y + dp(20)));
  const Node* screen = nullptr;
  for (const Node* o : s.tree.All("outline")) {
    if (o->role == "no picture" && living->rect.Contains(o->rect)) screen = o;
  }
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(near(s.at(screen->rect.min.x + dp(1), screen->rect.min.y + screen->rect.H() / 2), p.Control(), 12));
  // A long name is cut to one line, leaving room for the pencil.
  const Node* longTile = tileNamed(s.tree, "Workstation in the basement next to the boiler");
  ASSERT_NE(longTile, nullptr);
  bool cut = false;
  for (const Node* t : s.tree.All("text")) {
    cut = cut || (longTile->rect.Contains(t->rect) && t->sp == 15 && t->text.find("\xE2\x80\xA6") != std::string::npos);
  }
  EXPECT_TRUE(cut);
  EXPECT_NE(inTile(s.tree, longTile, "icon", "pencil"), nullptr);
  EXPECT_NE(inTile(s.tree, longTile, "text", "Last seen 12 minutes ago"), nullptr);
  EXPECT_NE(inTile(s.tree, tileNamed(s.tree, "Studio"), "text"), nullptr);
}

TEST_P(Renders, SavedComputersNarrow) {
  std::vector<Saved> saved = {
      {"Office", "pw-office", desktop(1280, 720), std::chrono::hours(30)},
      {"Lab", "pw-lab", std::nullopt},
      {"Den", "pw-den", desktop(800, 1000), std::chrono::seconds(30)},
  };
  Shot s = renderMain({820, 1000}, scale(), [&](Manager& m) {
    m.connector = [](const Context&, const std::string&, const std::string&) -> Result<std::unique_ptr<viewer::Session>> {
      return rendezvous::Reject("bad_password");
    };
    m.startConnect(saved[1].id, "pw-lab", "", true);
    EXPECT_TRUE(test::Eventually([&] { return m.results.Size() > 0; }));
    m.drain();
    // "Den" is being renamed.
    m.gridEvents();
    m.peers[saved[2].id].rename.Click();
  }, {}, &saved);
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("saved-narrow"), s.pixels, s.size));
  auto tiles = s.tree.All("tile");
  ASSERT_EQ(tiles.size(), 3u);
  // 820 − 2 × 16 dp: three columns.
  EXPECT_EQ(tiles[1]->rect.min.y, tiles[0]->rect.min.y);
  EXPECT_EQ(tiles[2]->rect.min.y, tiles[0]->rect.min.y);
  const Node* lab = inTile(s.tree, tileNamed(s.tree, "Lab"), "text", "Wrong password.");
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->slot, Slot::Bad);
  EXPECT_EQ(s.tree.Find("Wrong password.", "text"), lab);  // on its tile, not in the form
  EXPECT_NE(inTile(s.tree, tileNamed(s.tree, "Office"), "text", "Last seen yesterday"), nullptr);
  const Node* den = tileNamed(s.tree, "Den");
  EXPECT_NE(inTile(s.tree, den, "field", "Den"), nullptr);
  EXPECT_NE(inTile(s.tree, den, "button", "Save"), nullptr);
  EXPECT_NE(inTile(s.tree, den, "text", "Last seen just now"), nullptr);
  // A tall picture is centred across its box.
  const Node* img = inTile(s.tree, den, "image");
  ASSERT_NE(img, nullptr);
  EXPECT_LT(img->rect.W(), den->rect.W());
  EXPECT_NEAR(img->rect.min.x - den->rect.min.x, den->rect.max.x - img->rect.max.x, 1);
  // Every tile of the row has the same height, whatever its state.
  EXPECT_EQ(tiles[0]->rect.H(), tiles[1]->rect.H());
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, Renders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

// The main window's loop in a real window: the theme follows on the next frame, a change of the
// host redraws, and closing ends the loop, after which Manage closes the App.
class MainLoop : public test::XvfbSuite {
 protected:
  void TearDown() override {
    unsetenv(platform::kRootVariable);
    XvfbSuite::TearDown();
  }
  // A fresh App of its own, its settings under the test's platform root.
  Result<std::unique_ptr<core::App>> newApp() {
    setenv(platform::kRootVariable, root.path().c_str(), 1);
    core::AppOptions ao;
    ao.Path = *config::DefaultPath();
    return core::App::NewWithOptions(std::move(ao));
  }
  test::TempDir root;
};

TEST_F(MainLoop, RedrawsOnChangesFollowsTheThemeAndClosesTheApp) {
  auto app = newApp();
  ASSERT_TRUE(app.ok()) << app.error().Message();
  core::App& a = **app;

  int stage = 0, framesAtChange = 0;
  Color darkBg, lightBg;
  Color darkFg;
  ManagerSeams seams;
  seams.scale = 1;
  seams.capture = true;
  seams.afterFrame = [&](Manager& m, FrameEvent& fe) {
    if (!fe.Settled()) return;
    // A pixel of the main column, right of the side column.
    size_t mid = (size_t(fe.Size().y / 2) * size_t(fe.Size().x) + size_t(fe.Size().x - 3)) * 4;
    Color c{fe.Pixels()[mid], fe.Pixels()[mid + 1], fe.Pixels()[mid + 2], 255};
    switch (stage++) {
      case 0:
        lightBg = c;
        // The light or dark choice changes: the next frame shows it.
        SetDark(true);
        m.redraw();
        break;
      case 1:
        darkBg = c;
        darkFg = m.th.fg;
        // A change of the host (remote access switched off stops it) asks for a frame.
        framesAtChange = m.frames;
        ASSERT_FALSE(a.SetAllowRemote(!a.Cfg->AllowRemote()));
        break;
      default:
        EXPECT_GT(m.frames.load(), framesAtChange);
        m.win->Close();
    }
  };
  ManagerOps ops;
  ops.Version = "test";
  RunToolkit([&] { Manage(a, ops, seams); });
  SetDark(false);
  unsetenv(platform::kRootVariable);

  EXPECT_GE(stage, 3);
  EXPECT_TRUE(near(lightBg, LightPalette().Window())) << hex(lightBg);
  EXPECT_TRUE(near(darkBg, DarkPalette().Window())) << hex(darkBg);
  EXPECT_TRUE(darkFg.SameRGBA(DarkPalette().Text()));
  // Manage closed the App: a second Close is harmless, and the bus no longer counts brokers.
  EXPECT_EQ(a.Bus->Connected(), 0);
}

// Closing the main window ends the session windows still open with it: each is asked to close
// and its task (which then closes its session) has ended before Manage returns, so that
// nothing of theirs runs on while the process ends.
TEST_F(MainLoop, SessionWindowsStillOpenEndWithTheMainWindow) {
  auto app = newApp();
  ASSERT_TRUE(app.ok()) << app.error().Message();

  std::atomic<int> sessionWindows{0};
  std::atomic<bool> sessionOpen{false}, sessionEnded{false}, sessionClosed{false};
  int stage = 0;
  ManagerSeams seams;
  seams.scale = 1;
  seams.afterFrame = [&](Manager& m, FrameEvent&) {
    if (stage == 0) {
      stage = 1;
      m.connector = [](const Context&, const std::string& id,
                       const std::string&) -> Result<std::unique_ptr<viewer::Session>> {
        auto [viewerEnd, hostEnd] = rtc::Pipe();
        (void)hostEnd;
        return viewer::Session::New(viewerEnd, id);
      };
      m.openSession = [&](SessionStart st) {
        auto w = Window::Open(WindowOptions{"session", 320, 240});
        if (!w.ok()) return;
        ++sessionWindows;
        sessionOpen = true;
        while ((*w)->NextEvent() == Window::EventKind::Frame) (*w)->Frame().Present();
        st.session->Close();
        sessionClosed = true;
        sessionEnded = true;
      };
      m.startConnect(identity::Generate()->ID(), "pw", "", false);
    }
    if (sessionOpen) {
      m.win->Close();
    } else {
      m.redraw();  // until the attempt's result opens the session window
    }
  };
  ManagerOps ops;
  ops.Version = "test";
  RunToolkit([&] {
    Manage(**app, ops, seams);
    // Manage has returned: the session window is gone and its task has ended.
    EXPECT_TRUE(sessionEnded.load());
  });
  unsetenv(platform::kRootVariable);
  EXPECT_EQ(sessionWindows.load(), 1);
  EXPECT_TRUE(sessionClosed.load());
}

}  // namespace
}  // namespace qm::ui
