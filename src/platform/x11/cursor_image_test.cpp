#include "platform/x11/cursor_image.h"

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(CursorImageTest, PremultipliedAlphaOverTheFrameClipped) {
  // A 2x2 image: opaque red, transparent, half-covering grey, and an invalid colour above alpha.
  CursorImage img{2, 2, 0, 0, {0xffff0000u, 0x00000000u, 0x80404040u, 0x40ff0000u}};
  std::vector<uint8_t> frame(3 * 3 * 4, 200);
  DrawCursorImage(frame.data(), 3, 3, 12, 1, 1, img);
  auto px = [&](int x, int y) {
    const uint8_t* p = &frame[(y * 3 + x) * 4];
    return std::vector<int>{p[2], p[1], p[0]};
  };
  EXPECT_EQ(px(0, 0), (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(px(1, 1), (std::vector<int>{255, 0, 0}));
  EXPECT_EQ(px(2, 1), (std::vector<int>{200, 200, 200}));
  // 0x40 + 200 × 127 / 255, rounded: 64 + 100.
  EXPECT_EQ(px(1, 2), (std::vector<int>{164, 164, 164}));
  EXPECT_EQ(px(2, 2), (std::vector<int>{255, 150, 150}));

  // Off every edge: only the part inside is drawn.
  std::vector<uint8_t> small(2 * 2 * 4, 0);
  CursorImage white{3, 3, 0, 0, std::vector<uint32_t>(9, 0xffffffffu)};
  DrawCursorImage(small.data(), 2, 2, 8, -2, -2, white);
  EXPECT_EQ(small[0], 255);
  EXPECT_EQ(small[4], 0);
  DrawCursorImage(small.data(), 2, 2, 8, 5, 5, white);
  DrawCursorImage(small.data(), 2, 2, 8, -9, 0, white);
  EXPECT_EQ(small[8], 0);
}

}  // namespace
}  // namespace qm::platform
