#include "viewer/picture.h"

#include <gtest/gtest.h>

#include "viewer/testing.h"

namespace qm::viewer {
namespace {

using testing::ClaimingSize;
using testing::Decoder;
using testing::Near;
using testing::Tile;
using testing::Zero;

TEST(FrameDecoder, DrawsGoodTilesAndSkipsBadOnes) {
  const int W = 300, H = 200;
  Bytes lying = Tile(128, 0, 128, 128, 200, 200, 200);
  proto::PutTileHeader(lying.data(), 128, 0, 64, 64);  // the JPEG is 128 x 128
  Bytes truncated = Tile(0, 128, 128, 72, 10, 200, 10);
  truncated.resize(truncated.size() / 2);
  Bytes garbage(proto::kTileHeader + 5, 0x11);
  proto::PutTileHeader(garbage.data(), 0, 0, 1, 1);

  auto dec = Decoder(3);
  ASSERT_TRUE(dec);
  Picture pic;
  ASSERT_TRUE(dec->Apply({Tile(0, 0, 128, 128, 200, 20, 10), lying, Tile(200, 128, 128, 72, 10, 20, 200), truncated,
                         garbage, Bytes{3, 0, 0}, Tile(256, 0, 44, 128, 10, 200, 10)},
                        W, H, pic));
  ASSERT_EQ(pic.W, W);
  ASSERT_EQ(pic.H, H);
  ASSERT_EQ(pic.Pix.size(), size_t(W) * H * 4);
  EXPECT_TRUE(Near(pic, 10, 10, 200, 20, 10));
  EXPECT_TRUE(Near(pic, 127, 127, 200, 20, 10));  // the garbage tile at 0,0 spoiled nothing
  EXPECT_TRUE(Near(pic, 299, 0, 10, 200, 10));
  EXPECT_TRUE(Zero(pic, 150, 60));   // the tile whose head lied
  EXPECT_TRUE(Zero(pic, 250, 150));  // the tile that reached past x 300
  // The truncated tile spoils at most its own rectangle.
  EXPECT_TRUE(Zero(pic, 128, 128));
  EXPECT_TRUE(Near(pic, 127, 127, 200, 20, 10));
}

TEST(FrameDecoder, ABrokenTileSpoilsNoTileAfterIt) {
  const Bytes good = Tile(64, 0, 64, 64, 10, 200, 10);
  auto cut = [](size_t keep) {
    Bytes t = Tile(0, 0, 64, 64, 200, 20, 10);
    t.resize(std::min(t.size(), keep));
    return t;
  };
  Bytes noEnd = Tile(0, 0, 64, 64, 200, 20, 10);
  noEnd.resize(noEnd.size() - 20);
  struct Case {
    const char* name;
    Bytes broken;
  } cases[] = {
      {"cut inside the tables", cut(proto::kTileHeader + 300)},
      {"cut inside the scan", std::move(noEnd)},
      {"not a JPEG", Bytes(proto::kTileHeader + 40, 0x11)},
  };
  for (auto& c : cases) {
    proto::PutTileHeader(c.broken.data(), 0, 0, 64, 64);
    auto dec = Decoder(1);  // one decompressor reads both
    ASSERT_TRUE(dec);
    Picture pic;
    ASSERT_TRUE(dec->Apply({c.broken, good}, 128, 64, pic)) << c.name;
    EXPECT_TRUE(Near(pic, 100, 30, 10, 200, 10)) << c.name;
  }
}

TEST(FrameDecoder, SizeChangeReplacesThePicture) {
  auto dec = Decoder(1);
  ASSERT_TRUE(dec);
  Picture pic;
  ASSERT_TRUE(dec->Apply({}, 4, 4, pic));
  pic.Pix.assign(pic.Pix.size(), 7);
  ASSERT_TRUE(dec->Apply({}, 4, 4, pic));
  EXPECT_EQ(pic.Pix[0], 7);  // same size: kept
  ASSERT_TRUE(dec->Apply({}, 8, 2, pic));
  EXPECT_EQ(pic.W, 8);
  EXPECT_EQ(pic.H, 2);
  ASSERT_EQ(pic.Pix.size(), 64u);
  EXPECT_EQ(pic.Pix[0], 0);
}

TEST(FrameDecoder, RefusesAPictureNoDisplayHasBeforeMakingIt) {
  struct Case {
    int w, h;
    bool fits;
  } cases[] = {
      {65535, 65535, false}, {16385, 16, false}, {16, 16385, false}, {8193, 8193, false}, {-1, 16, false},
      {16384, 4096, true},   {7680, 4320, true}, {1, 1, true},       {0, 16, true},
  };
  for (const auto& c : cases) EXPECT_EQ(PictureFits(c.w, c.h), c.fits) << c.w << "x" << c.h;

  auto dec = Decoder(2);
  ASSERT_TRUE(dec);
  Picture pic;
  ASSERT_TRUE(dec->Apply({Tile(0, 0, 16, 16, 200, 20, 10)}, 16, 16, pic));
  for (const auto& c : cases) {
    if (c.fits) continue;
    EXPECT_FALSE(dec->Apply({Tile(0, 0, 16, 16, 10, 20, 200)}, c.w, c.h, pic)) << c.w << "x" << c.h;
    ASSERT_EQ(pic.W, 16);  // the picture is left as it was
    EXPECT_TRUE(Near(pic, 5, 5, 200, 20, 10));
  }
}

TEST(FrameDecoder, ATileClaimingAHugeSizeIsSkippedWithoutDecoding) {
  auto dec = Decoder(2);
  ASSERT_TRUE(dec);
  Picture pic;
  // The largest size a JPEG may have: 17 GB of pixels.
  Bytes huge = ClaimingSize(Tile(0, 0, 64, 64, 10, 20, 200), 65500, 65500);
  Bytes wide = ClaimingSize(Tile(0, 0, 64, 64, 10, 20, 200), 4096, 64);
  ASSERT_TRUE(dec->Apply({huge, wide, Tile(64, 0, 64, 64, 200, 20, 10)}, 128, 64, pic));
  EXPECT_TRUE(Zero(pic, 10, 10));
  EXPECT_TRUE(Near(pic, 100, 10, 200, 20, 10));
}

TEST(FrameDecoder, OverlappingTilesShowTheLaterOne) {
  const Bytes red = Tile(0, 0, 64, 64, 200, 20, 10), green = Tile(0, 0, 64, 64, 10, 200, 10),
              blue = Tile(0, 0, 64, 64, 10, 20, 200);
  struct Probe {
    int x, y;
    uint8_t r, g, b;
  };
  struct Case {
    const char* name;
    int w, h;
    std::vector<Bytes> tiles;
    std::vector<Probe> want;
  } cases[] = {
      {"a later tile over part of an earlier one",
       128, 128,
       {red, Tile(32, 32, 64, 64, 10, 20, 200)},
       {{10, 10, 200, 20, 10}, {40, 40, 10, 20, 200}, {90, 90, 10, 20, 200}}},
      {"the same rectangle three times", 128, 128, {red, green, blue}, {{10, 10, 10, 20, 200}, {63, 63, 10, 20, 200}}},
      {"neighbours inside one 16-pixel cell both show",
       16, 8,
       {Tile(0, 0, 8, 8, 200, 20, 10), Tile(8, 0, 8, 8, 10, 200, 10)},
       {{3, 3, 200, 20, 10}, {12, 3, 10, 200, 10}}},
      {"decoding stops once twice the frame is covered", 64, 64, {red, green, blue}, {{10, 10, 10, 200, 10}}},
  };
  auto dec = Decoder(4);
  ASSERT_TRUE(dec);
  for (const auto& c : cases) {
    Picture pic;
    ASSERT_TRUE(dec->Apply(c.tiles, c.w, c.h, pic)) << c.name;
    for (const auto& p : c.want) EXPECT_TRUE(Near(pic, p.x, p.y, p.r, p.g, p.b)) << c.name;
  }
}

}  // namespace
}  // namespace qm::viewer
