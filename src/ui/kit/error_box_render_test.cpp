// The start-up message box under Xvfb in both themes at both densities, kept as PNGs under
// ui-renders/ for a person to look at; probe pixels and the layout tree are checked here. It is
// shown as the program shows it: with no toolkit loop running yet, and from a window task.
#include <gtest/gtest.h>

#include "ui/kit/error_box.h"
#include "ui/kit/render_testing.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::near;
using testing::Shot;

constexpr const char* kCaption = "Quillomar could not start";
constexpr const char* kText =
    "config: the settings file /home/someone/.config/quillomar/config.json cannot be read: permission denied";

// The seams of a box that is shot at its first settled frame and then closed, as OK would.
// `scrolls` tells whether the text was too long for the window.
ErrorBoxSeams shotThenClosed(Shot& shot, float scale, bool* scrolls = nullptr) {
  ErrorBoxSeams s;
  s.scale = scale;
  s.clock = &testing::kStill;
  s.capture = true;
  s.afterFrame = [&shot, scrolls](ErrorBox& b, Window&, FrameEvent& fe) {
    if (!fe.Settled()) return;
    shot.take(fe);
    if (scrolls) *scrolls = b.list.maxScroll > 0;
    b.done = true;
  };
  return s;
}

class ErrorBoxRenders : public testing::RenderSuite {};

TEST_P(ErrorBoxRenders, TheBoxBeforeAnyOtherWindow) {
  ASSERT_FALSE(ToolkitRunning());
  Shot s;
  bool scrolls = true;
  ASSERT_TRUE(showErrorBox(kCaption, kText, shotThenClosed(s, scale(), &scrolls)));
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("error-box"), s.pixels, s.size));
  const Palette& p = pal();

  // As wide as a dialog, as high as its text needs: all of it shows without scrolling.
  EXPECT_EQ(s.size.x, dp(460));
  EXPECT_GE(s.size.y, dp(160));
  EXPECT_LT(s.size.y, dp(220));
  EXPECT_FALSE(scrolls);
  EXPECT_TRUE(near(s.at(dp(4), dp(4)), p.Window())) << hex(s.at(dp(4), dp(4)));
  const Node* mark = s.tree.Find("error", "icon");
  ASSERT_NE(mark, nullptr);
  // The disc in Bad; the exclamation mark's bar and dot across its middle in Card.
  const int cx = (mark->rect.min.x + mark->rect.max.x) / 2;
  const Color disc = s.at(mark->rect.min.x + mark->rect.W() / 4, mark->rect.min.y + mark->rect.H() / 2);
  EXPECT_TRUE(near(disc, p.Bad(), 6)) << hex(disc);
  const Color bar = s.at(cx, mark->rect.min.y + mark->rect.H() * 2 / 5);
  EXPECT_TRUE(near(bar, p.Card(), 8)) << hex(bar);
  const Color gap = s.at(cx, mark->rect.min.y + mark->rect.H() * 63 / 100);
  EXPECT_TRUE(near(gap, p.Bad(), 12)) << hex(gap);

  const Node* ok = s.tree.Find("OK", "button");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->rect.max, (Point{s.size.x - dp(20), s.size.y - dp(20)}));
  EXPECT_TRUE(near(s.at(ok->rect.min.x + dp(3), (ok->rect.min.y + ok->rect.max.y) / 2), p.Accent(), 6));
  EXPECT_NE(s.tree.Find(kCaption), nullptr);
  // The text in Text somewhere on its first line.
  const Node* body = nullptr;
  for (const Node* n : s.tree.All("text")) {
    if (n->text.rfind("config: ", 0) == 0) body = n;
  }
  ASSERT_NE(body, nullptr);
  EXPECT_GE(ok->rect.min.y, body->rect.max.y + dp(16));
  bool inked = false;
  for (int y = body->rect.min.y; y < body->rect.min.y + dp(16) && !inked; y++) {
    for (int x = body->rect.min.x; x < body->rect.min.x + dp(60) && !inked; x++) inked = near(s.at(x, y), p.Text(), 30);
  }
  EXPECT_TRUE(inked) << "the text shows in Text";
}

INSTANTIATE_TEST_SUITE_P(Looks, ErrorBoxRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

class ErrorBoxOnATask : public test::XvfbSuite {};

// While the toolkit's loop runs, the box is one more window of it, shown from the task that asks.
TEST_F(ErrorBoxOnATask, TheBoxIsAWindowOfTheRunningLoop) {
  Shot s;
  bool shown = false;
  RunToolkit([&] { shown = showErrorBox(kCaption, "some text", shotThenClosed(s, 1)); });
  EXPECT_TRUE(shown);
  EXPECT_NE(s.tree.Find("some text"), nullptr);
  // Once the program is ending no window opens any more: the box says it could not show.
  bool late = true;
  RunToolkit([&] {
    CloseAllWindows();
    late = showErrorBox(kCaption, "too late");
  });
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace qm::ui
