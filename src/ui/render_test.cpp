// Real windows under Xvfb, drawn by OpenGL (Mesa's software renderer) and read back: the widget
// kit and the main window in both themes at both densities, kept as PNGs under the build tree
// (ui-renders/) for a person to look at, with probe pixels and the layout tree checked here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "config/config.h"
#include "config/paths.h"
#include "core/app.h"
#include "platform/folders.h"
#include "support/process.h"
#include "support/xvfb_suite.h"
#include "ui/render_testing.h"
#include "ui/manager.h"
#include "ui/window.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::kStill;
using testing::near;
using testing::render;
using testing::Shot;

class Renders : public testing::RenderSuite {};

// Every kit drawing: the three buttons (one with its input off), a card with fields in both
// faces, a masked field, dividers, dots, a switch and a check box each way, progress bars.
struct Gallery {
  Theme th = newTheme();
  Clickable primary, secondary, danger, off;
  Editor empty, typed, masked;
  Bool swOn, swOff, boxOn, boxOff;
  Gallery() {
    typed.SetText("ABCDE-FGHJK-MNPQR-STVWX");
    masked.masked = true;
    masked.SetText("hunter22");
    swOn.value = true;
    boxOn.value = true;
  }
  Dims operator()(const Ctx& ctx) {
    syncTheme(th);
    fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
    return Inset::Uniform(24).Layout(ctx, [&](const Ctx& c) {
      Ctx col = c;
      col.cs.min = {0, 0};
      col.cs.max.x = std::min(c.cs.max.x, c.Dp(460));
      const Palette& p = pal();
      return Column().Layout(col, {
          Rigid([&](const Ctx& x) {
            return Row(Align::Middle).Layout(x, {Rigid(button(th, primary, "Connect", kPrimary)), Rigid(hspace(6)),
                                                 Rigid(button(th, secondary, "Copy", kSecondary)), Rigid(hspace(6)),
                                                 Rigid(button(th, danger, "Disconnect", kDanger)), Rigid(hspace(6)),
                                                 Rigid([&](const Ctx& y) { return button(th, off, "Remove", kSecondary)(y.InputOff()); })});
          }),
          Rigid(vspace(16)),
          Rigid([&](const Ctx& x) {
            return card(x, [&](const Ctx& in) {
              Label title = label(th, p.Text(), "This computer", 16);
              title.font.weight = Weight::SemiBold;
              return Column().Layout(in, {
                  Rigid(title), Rigid(vspace(12)),
                  Rigid([&](const Ctx& y) { return field(y, th, empty, "ID of the other computer", false); }),
                  Rigid(vspace(8)), Rigid([&](const Ctx& y) { return field(y, th, typed, "ID", true); }),
                  Rigid(vspace(8)), Rigid([&](const Ctx& y) { return field(y, th, masked, "Its password", false); }),
                  Rigid(vspace(12)), Rigid(divider), Rigid(vspace(12)),
                  Rigid([&](const Ctx& y) {
                    return Row(Align::Middle).Layout(y, {
                        Rigid([&](const Ctx& z) { return dot(z, p.Good()); }), Rigid(hspace(8)),
                        Flexed(1, [&](const Ctx& z) { return label(th, p.Good(), "Online. Ready for connections.", 13)(z); }),
                        Rigid([&](const Ctx& z) { return toggle(z, swOn, "on", p.Accent(), p.Knob(), p.Control()); }),
                        Rigid(hspace(8)),
                        Rigid([&](const Ctx& z) { return toggle(z, swOff, "off", p.Accent(), p.Knob(), p.Control()); }),
                    });
                  }),
                  Rigid(vspace(10)),
                  Rigid([&](const Ctx& y) { return checkBox(y, th, boxOn, "Let viewers use the mouse and keyboard", 13, 20, p.Accent(), p.Text()); }),
                  Rigid(vspace(6)),
                  Rigid([&](const Ctx& y) { return checkBox(y, th, boxOff, "Add this computer to my computers", 13, 20, p.Accent(), p.Text()); }),
                  Rigid(vspace(10)),
                  Rigid([&](const Ctx& y) {
                    return Row(Align::Middle).Layout(y, {
                        Rigid([&](const Ctx& z) { return dot(z, p.Warn()); }), Rigid(hspace(6)),
                        Rigid([&](const Ctx& z) { return dot(z, p.Bad()); }), Rigid(hspace(6)),
                        Rigid([&](const Ctx& z) { return dot(z, p.Link()); }), Rigid(hspace(12)),
                        Rigid([&](const Ctx& z) { return progressBar(z, 0.35f, 110, 6, p.Line(), p.Accent()); }),
                        Rigid(hspace(12)),
                        Flexed(1, [&](const Ctx& z) {
                          Label l = label(th, p.Muted(), "quarterly-report-final-version-with-comments-and-a-long-name.pdf", 13);
                          l.maxLines = 1;
                          return l(z);
                        }),
                    });
                  }),
              });
            });
          }),
      });
    });
  }
};

TEST_P(Renders, WidgetKit) {
  Gallery g;
  Shot s = render({520, 560}, scale(), std::ref(g));
  ASSERT_FALSE(s.pixels.empty());
  EXPECT_EQ(s.size, (Point{dp(520), dp(560)}));
  ASSERT_TRUE(WritePNG(name("kit"), s.pixels, s.size));
  const Palette& p = pal();

  EXPECT_TRUE(near(s.at(2, 2), p.Window())) << hex(s.at(2, 2));
  struct Probe {
    const char* text;
    Color bg;
  } probes[] = {{"Connect", p.Accent()}, {"Copy", p.Secondary()}, {"Disconnect", p.BadBack()}};
  for (const Probe& pr : probes) {
    const Node* b = s.tree.Find(pr.text, "button");
    ASSERT_NE(b, nullptr) << pr.text;
    // Inside the corner radius, left of the text: the button's background.
    Color c = s.at(b->rect.min.x + dp(6), b->rect.min.y + b->rect.H() / 2);
    EXPECT_TRUE(near(c, pr.bg)) << pr.text << " " << hex(c);
  }
  const Node* off = s.tree.Find("Remove", "button");
  ASSERT_NE(off, nullptr);
  EXPECT_TRUE(off->disabled);
  // The card's inside is Card, its edge Line.
  const Node* cardFill = nullptr;
  for (const Node* f : s.tree.All("fill")) {
    if (f->slot == Slot::Card) cardFill = f;
  }
  ASSERT_NE(cardFill, nullptr);
  EXPECT_TRUE(near(s.at(cardFill->rect.min.x + dp(4), cardFill->rect.min.y + cardFill->rect.H() / 2), p.Card()));
  EXPECT_TRUE(near(s.at(cardFill->rect.min.x + cardFill->rect.W() / 2, cardFill->rect.min.y), p.Line(), 6));
  const Node* good = s.tree.All("dot").at(0);
  EXPECT_TRUE(near(s.at(good->rect.min.x + good->rect.W() / 2, good->rect.min.y + good->rect.H() / 2), p.Good()));
  std::string bullets;
  for (int i = 0; i < 8; i++) bullets += "\xE2\x80\xA2";
  EXPECT_NE(s.tree.Find(bullets, "field"), nullptr);  // "hunter22" masked
  // The file name is cut to the width that is left, with an ellipsis.
  bool cut = false;
  for (const Node* t : s.tree.All("text")) cut = cut || t->text.find("\xE2\x80\xA6") != std::string::npos;
  EXPECT_TRUE(cut);
}

TEST_P(Renders, MainWindow) {
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  auto path = config::DefaultPath();
  ASSERT_TRUE(path.ok());
  core::AppOptions ao;
  ao.Path = *path;
  ao.Version = "0.2.7";
  auto app = core::App::NewWithOptions(std::move(ao));
  ASSERT_TRUE(app.ok()) << app.error().Message();
  (*app)->SetAllowRemote(false);

  Shot s;
  ManagerSeams seams;
  seams.scale = scale();
  seams.clock = &kStill;
  seams.capture = true;
  seams.afterFrame = [&](Manager& m, FrameEvent& fe) {
    if (!fe.Settled()) return;
    s.size = fe.Size();
    s.pixels = fe.Pixels();
    s.tree = fe.LastTree();
    m.win->Close();
  };
  ManagerOps ops;
  ops.Version = "0.2.7";
  RunToolkit([&] { Manage(**app, ops, seams); });
  unsetenv(platform::kRootVariable);

  ASSERT_FALSE(s.pixels.empty());
  EXPECT_EQ(s.size, (Point{dp(1120), dp(760)}));
  ASSERT_TRUE(WritePNG(name("main"), s.pixels, s.size));
  const Palette& p = pal();
  EXPECT_TRUE(near(s.at(3, 3), p.Window())) << hex(s.at(3, 3));
  auto placeholders = s.tree.All("placeholder");
  ASSERT_EQ(placeholders.size(), 4u);
  for (const char* title : {"Connect to a computer", "This computer", "Your computers", "Settings"}) {
    const Node* t = s.tree.Find(title, "text");
    ASSERT_NE(t, nullptr) << title;
    EXPECT_EQ(t->font, "Inter Tight SemiBold");
    EXPECT_EQ(t->sp, 16);
    EXPECT_EQ(t->slot, Slot::Text);
  }
  const Node* title = s.tree.Find("Quillomar", "text");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->sp, 20);
  // The cards sit in one centred column no wider than 640 dp.
  for (const Node* f : s.tree.All("fill")) {
    if (f->slot != Slot::Card) continue;
    EXPECT_EQ(f->rect.W(), dp(640));
    EXPECT_NEAR(f->rect.min.x, (s.size.x - dp(640)) / 2, 1);
    EXPECT_TRUE(near(s.at(f->rect.min.x + dp(5), f->rect.min.y + f->rect.H() / 2), p.Card()));
  }
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, Renders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

// The main window's loop in a real window: the theme follows on the next frame, a change of the
// host redraws, and closing ends the loop, after which Manage closes the App.
class MainLoop : public test::XvfbSuite {};

TEST_F(MainLoop, RedrawsOnChangesFollowsTheThemeAndClosesTheApp) {
  test::TempDir root;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  core::AppOptions ao;
  ao.Path = *config::DefaultPath();
  auto app = core::App::NewWithOptions(std::move(ao));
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
    size_t mid = (size_t(fe.Size().y / 2) * size_t(fe.Size().x) + 2) * 4;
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

}  // namespace
}  // namespace qm::ui
