// The brand header and the mark in real windows under Xvfb, read back: kept as PNGs under the
// build tree (ui-renders/) for a person to look at, and checked against the rasteriser's own
// picture, which the window must show one picture pixel per device pixel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "logo/raster.h"
#include "support/xvfb_suite.h"
#include "ui/kit/brand.h"
#include "ui/kit/icons.h"
#include "ui/kit/render_testing.h"

namespace qm::ui {
namespace {

using testing::hex;
using testing::near;
using testing::render;
using testing::Shot;

// The mark's picture over `bg`, as the window blends it.
Color over(const std::vector<uint8_t>& pic, int px, int x, int y, Color bg) {
  const uint8_t* p = &pic[(size_t(y) * px + x) * 4];
  auto mix = [&](int c, int b) { return uint8_t(std::lround((c * p[3] + b * (255 - p[3])) / 255.0)); };
  return Color{mix(p[0], bg.r), mix(p[1], bg.g), mix(p[2], bg.b), 255};
}

// How many pixels of the mark's square differ from the picture over the background.
int differing(const Shot& s, const Rect& square, Color bg) {
  const int px = square.W();
  const auto& mark = logo::Get();
  EXPECT_TRUE(mark.ok());
  auto want = logo::Raster(mark->WithBacking(), px, mark->Size);
  EXPECT_TRUE(want.ok());
  int bad = 0;
  for (int y = 0; y < px; ++y) {
    for (int x = 0; x < px; ++x) {
      Color w = over(want->RGBA, px, x, y, bg), got = s.at(square.min.x + x, square.min.y + y);
      if (!near(got, w, 3)) {
        if (bad++ < 3) ADD_FAILURE() << "at " << x << "," << y << ": " << hex(got) << " instead of " << hex(w);
      }
    }
  }
  return bad;
}

class BrandRenders : public testing::RenderSuite {};

TEST_P(BrandRenders, TheSideColumnsBrandHeader) {
  Theme th = newTheme();
  // The side column is 376 dp with a 16 dp inset: the header has 344 dp.
  Shot s = render({376, 76}, scale(), [&](const Ctx& ctx) {
    syncTheme(th);
    fillRounded(ctx, ctx.cs.max, pal().Sidebar(), 0);
    return Inset::Uniform(16).Layout(ctx, [&](const Ctx& c) {
      return brandHeader(c, th, "Remote desktop between your own computers");
    });
  });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("brand-header"), s.pixels, s.size));
  const Node* mark = s.tree.Find("brand mark", "icon");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->rect.W(), dp(44));
  EXPECT_EQ(mark->rect.min.x, dp(16));
  EXPECT_EQ(differing(s, mark->rect, pal().Sidebar()), 0);
  // The name in Text: some pixel of its box is (nearly) the Text colour.
  const Node* name = s.tree.Find("Quillomar", "text");
  ASSERT_NE(name, nullptr);
  bool ink = false;
  for (int y = name->rect.min.y; y < name->rect.max.y && !ink; ++y) {
    for (int x = name->rect.min.x; x < name->rect.max.x && !ink; ++x) ink = near(s.at(x, y), pal().Text(), 24);
  }
  EXPECT_TRUE(ink);
}

TEST_P(BrandRenders, ThePencilPointsToTheLowerLeft) {
  Shot s = render({40, 40}, scale(), [&](const Ctx& ctx) {
    fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
    return Inset::Uniform(8).Layout(ctx, [&](const Ctx& c) { return pencil(c, pal().Muted(), 14); });
  });
  ASSERT_FALSE(s.pixels.empty());
  ASSERT_TRUE(WritePNG(name("pencil"), s.pixels, s.size));
  const Node* n = s.tree.Find("pencil", "icon");
  ASSERT_NE(n, nullptr);
  const int side = dp(14);
  ASSERT_EQ(n->rect.W(), side);
  ASSERT_EQ(n->rect.H(), side);
  // The inked pixel farthest toward the lower left is the tip; toward the upper right, the cap.
  int tipX = -1, tipY = -1, capX = -1, capY = -1, inked = 0;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      if (near(s.at(n->rect.min.x + x, n->rect.min.y + y), pal().Window(), 40)) continue;
      ++inked;
      if (tipX < 0 || y - x > tipY - tipX) tipX = x, tipY = y;
      if (capX < 0 || x - y > capX - capY) capX = x, capY = y;
    }
  }
  ASSERT_GT(inked, side);
  EXPECT_LT(tipX, side / 3);
  EXPECT_GT(tipY, 2 * side / 3);
  EXPECT_GT(capX, 2 * side / 3);
  EXPECT_LT(capY, side / 3);
  // Nothing in the other two corners.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{side - 1, side - 1}}) {
    EXPECT_TRUE(near(s.at(n->rect.min.x + x, n->rect.min.y + y), pal().Window(), 40)) << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, BrandRenders, testing::ThemesAndScales(), testing::ThemeAndScaleName);

class MarkRenders : public test::XvfbSuite {
 protected:
  void TearDown() override { SetDark(false); }
};

// One window per theme holds the four sizes side by side: opening a window costs far more
// than drawing a mark in it.
TEST_F(MarkRenders, TheMarkAloneAtFourSizes) {
  constexpr int kSizes[] = {16, 44, 128, 256};
  const int pad = 8;
  int width = pad, height = 0;
  for (int px : kSizes) {
    width += px + pad;
    height = std::max(height, px + 2 * pad);
  }
  for (bool dark : {false, true}) {
    SetDark(dark);
    SCOPED_TRACE(dark ? "dark" : "light");
    Shot s = render({width, height}, 1, [&](const Ctx& ctx) {
      fillRounded(ctx, ctx.cs.max, pal().Window(), 0);
      std::vector<FlexChild> marks;
      for (size_t i = 0; i < std::size(kSizes); ++i) {
        const Inset around{float(pad), i + 1 == std::size(kSizes) ? float(pad) : 0.f, float(pad), float(pad)};
        const int px = kSizes[i];
        marks.push_back(Rigid([around, px](const Ctx& c) {
          return around.Layout(c, [px](const Ctx& m) { return logoMark(m, float(px)); });
        }));
      }
      return Row().Layout(ctx, marks);
    });
    ASSERT_FALSE(s.pixels.empty());
    ASSERT_TRUE(WritePNG(testing::RendersDir() + "/logo-mark-sizes" + (dark ? "-dark" : "-light") + ".png", s.pixels,
                         s.size));
    std::vector<const Node*> marks;
    for (const Node* n : s.tree.All("icon")) {
      if (n->text == "brand mark") marks.push_back(n);
    }
    ASSERT_EQ(marks.size(), std::size(kSizes));
    std::sort(marks.begin(), marks.end(), [](const Node* a, const Node* b) { return a->rect.min.x < b->rect.min.x; });
    int x = pad;
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      const int px = kSizes[i];
      SCOPED_TRACE(std::to_string(px) + " px");
      EXPECT_EQ(marks[i]->rect, (Rect{{x, pad}, {x + px, pad + px}}));
      EXPECT_EQ(differing(s, marks[i]->rect, pal().Window()), 0);
      x += px + pad;
    }
  }
}

}  // namespace
}  // namespace qm::ui
