#include "ui/kit/brand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "logo/raster.h"
#include "ui/kit/testing.h"

namespace qm::ui {
namespace {

constexpr std::string_view kTagline = "Remote desktop between your own computers";

Ctx loose(const Ctx& c) {
  Ctx l = c;
  l.cs = c.cs.Loose();
  return l;
}

TEST(MarkCache, EachPixelSizeIsRasterisedOnceForEveryWindow) {
  MarkCache cache;
  testing::Headless one(1), other(1.5f);
  Theme th = newTheme();
  auto header = [&](const Ctx& c) { return brandHeader(loose(c), th, kTagline, cache); };
  const Tree& a = one.Run({400, 100}, header);
  const Node* markA = a.Find("brand mark", "icon");
  ASSERT_NE(markA, nullptr);
  EXPECT_EQ(markA->rect.W(), 44);
  EXPECT_EQ(markA->rect.H(), 44);
  EXPECT_EQ(markA->role, "");
  ASSERT_NE(a.Find("44x44", "image"), nullptr);
  const Tree& b = other.Run({600, 150}, header);
  ASSERT_NE(b.Find("66x66", "image"), nullptr);
  EXPECT_EQ(cache.Rasterised(), 2);
  // Later frames of either window only paint.
  for (int i = 0; i < 5; ++i) {
    one.Run({400, 100}, header);
    other.Run({600, 150}, header);
  }
  EXPECT_EQ(cache.Rasterised(), 2);
  EXPECT_EQ(cache.At(44), cache.At(44));
  EXPECT_EQ(cache.At(66)->Size(), (Point{66, 66}));
  EXPECT_EQ(cache.Rasterised(), 2);
}

TEST(MarkCache, WindowsAskingAtOnceMakeASizeOnce) {
  MarkCache cache;
  std::vector<std::shared_ptr<Image>> got(8);
  std::vector<std::thread> windows;
  for (auto& g : got) windows.emplace_back([&] { g = cache.At(50); });
  for (auto& w : windows) w.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(cache.Rasterised(), 1);
}

TEST(MarkCache, ThePictureIsTheMarkOnItsWhiteDisc) {
  MarkCache cache;
  auto pic = cache.At(64);
  ASSERT_NE(pic, nullptr);
  const auto& mark = logo::Get();
  ASSERT_TRUE(mark.ok());
  auto want = logo::Raster(mark->WithBacking(), 64, mark->Size);
  ASSERT_TRUE(want.ok());
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const uint8_t* w = &want->RGBA[(size_t(y) * 64 + x) * 4];
      ASSERT_EQ(pic->At(x, y), (std::array<uint8_t, 4>{w[0], w[1], w[2], w[3]})) << x << "," << y;
    }
  }
  EXPECT_EQ(pic->At(0, 0)[3], 0);                              // outside the disc
  EXPECT_EQ(pic->At(32, 4), (std::array<uint8_t, 4>{255, 255, 255, 255}));  // the disc above the artwork
}

TEST(BrandHeader, TheMarkThenTheNameOverTheSubtitle) {
  for (float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    auto dp = [&](float v) { return int(std::lround(v * scale)); };
    testing::Headless h(scale);
    Theme th = newTheme();
    MarkCache cache;
    const Tree& t = h.Run({dp(344), dp(120)}, [&](const Ctx& c) { return brandHeader(loose(c), th, kTagline, cache); });
    const Node* mark = t.Find("brand mark", "icon");
    const Node* name = t.Find("Quillomar", "text");
    const Node* sub = t.Find(std::string(kTagline), "text");
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(name, nullptr);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(mark->rect.min.x, 0);
    EXPECT_EQ(mark->rect.W(), dp(44));
    EXPECT_EQ(name->rect.min.x, dp(44) + dp(12));
    EXPECT_EQ(sub->rect.min.x, name->rect.min.x);
    EXPECT_EQ(name->font, "Inter Tight SemiBold");
    EXPECT_EQ(name->sp, 22);
    EXPECT_EQ(name->slot, Slot::Text);
    EXPECT_EQ(sub->font, "Inter Tight Medium");  // the theme's weight: normal, drawn by Medium
    EXPECT_EQ(sub->sp, 13);
    EXPECT_EQ(sub->slot, Slot::Muted);
    EXPECT_EQ(sub->rect.min.y, name->rect.max.y + dp(2));
    // Centred against each other: the text column and the mark share their middle.
    const int column = sub->rect.max.y - name->rect.min.y, square = mark->rect.H();
    const int top = std::min(mark->rect.min.y, name->rect.min.y);
    EXPECT_NEAR(mark->rect.min.y - top, std::max(0, (column - square) / 2), 1);
    EXPECT_NEAR(name->rect.min.y - top, std::max(0, (square - column) / 2), 1);
  }
}

TEST(BrandHeader, ALongSubtitleWrapsBesideTheMarkWhichKeepsItsSize) {
  testing::Headless h;
  Theme th = newTheme();
  MarkCache cache;
  const std::string longer = "Update the installed copy of this program on this computer to the newest release";
  const Tree& t = h.Run({200, 300}, [&](const Ctx& c) { return brandHeader(loose(c), th, longer, cache); });
  const Node* mark = t.Find("brand mark", "icon");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->rect.W(), 44);
  EXPECT_EQ(mark->rect.H(), 44);
  const Node* sub = nullptr;
  for (const Node* n : t.All("text")) {
    if (n->text.starts_with("Update")) sub = n;
  }
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->rect.min.x, 44 + 12);
  EXPECT_LE(sub->rect.max.x, 200);
  // 144 px beside the mark take the text in four lines or more, and nothing of it is lost.
  EXPECT_GE(std::count(sub->text.begin(), sub->text.end(), '\n'), 3);
  std::string joined = sub->text;
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  EXPECT_EQ(joined, longer);
}

TEST(BrandHeader, AMarkThatCannotBeReadLeavesItsSquareEmpty) {
  const Result<logo::Logo> refused = Error::New("logo: no artwork found");
  MarkCache cache([&]() -> const Result<logo::Logo>& { return refused; });
  testing::Headless h;
  Theme th = newTheme();
  const Tree& t = h.Run({400, 100}, [&](const Ctx& c) { return brandHeader(loose(c), th, kTagline, cache); });
  const Node* mark = t.Find("brand mark", "icon");
  ASSERT_NE(mark, nullptr);
  EXPECT_EQ(mark->role, "not drawn");
  EXPECT_EQ(mark->rect.W(), 44);
  EXPECT_TRUE(t.All("image").empty());
  EXPECT_EQ(t.Find("Quillomar", "text")->rect.min.x, 44 + 12);
  EXPECT_NE(t.Find(std::string(kTagline), "text"), nullptr);
  EXPECT_EQ(cache.At(44), nullptr);
  EXPECT_EQ(cache.Rasterised(), 0);
}

}  // namespace
}  // namespace qm::ui
