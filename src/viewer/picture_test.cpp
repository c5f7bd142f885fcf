#include "viewer/picture.h"

#include <gtest/gtest.h>

#include "host/encode.h"
#include "proto/messages.h"

namespace qm::viewer {
namespace {

std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  for (size_t i = 0; i < f.size(); i += 4) {
    f[i] = b;
    f[i + 1] = g;
    f[i + 2] = r;
    f[i + 3] = 0;
  }
  return f;
}

const uint8_t* at(const Picture& p, int x, int y) { return &p.Pix[(size_t(y) * p.W + x) * 4]; }

TEST(FrameDecoder, DrawsGoodTilesAndSkipsBadOnes) {
  const int W = 300, H = 200;
  auto frame = solid(W, H, 10, 20, 200);  // red-ish in BGRA
  host::Encoder enc(2);
  auto msgs = enc.encode(frame, W, host::diffTiles(frame, frame, W, H, true), 2);
  ASSERT_EQ(msgs.size(), 2u);  // 300x128 and 300x72

  // A tile whose head claims another size than its JPEG, and one past the frame's width.
  Bytes lying = msgs[1];
  proto::PutTileHeader(lying.data(), 0, 128, 200, 72);
  Bytes outside = msgs[1];
  proto::PutTileHeader(outside.data(), 10, 128, 300, 72);
  Bytes broken(proto::kTileHeader + 5, 0x11);
  proto::PutTileHeader(broken.data(), 0, 0, 1, 1);

  FrameDecoder dec(3);
  std::vector<Bytes> input = {msgs[0], lying, outside, broken, Bytes{3, 0, 0}};
  auto tiles = dec.Decode(input);
  ASSERT_EQ(tiles.size(), input.size());
  EXPECT_FALSE(tiles[0].rgba.empty());
  EXPECT_TRUE(tiles[1].rgba.empty());
  EXPECT_FALSE(tiles[2].rgba.empty());  // decodes, but will not fit
  EXPECT_TRUE(tiles[3].rgba.empty());
  EXPECT_TRUE(tiles[4].rgba.empty());

  Picture pic;
  dec.Draw(tiles, W, H, pic);
  ASSERT_EQ(pic.W, W);
  ASSERT_EQ(pic.Pix.size(), size_t(W) * H * 4);
  EXPECT_NEAR(at(pic, 150, 60)[0], 200, 8);  // R
  EXPECT_NEAR(at(pic, 150, 60)[1], 20, 8);   // G
  EXPECT_NEAR(at(pic, 150, 60)[2], 10, 8);   // B
  // The lower band had no tile that fitted: zero.
  EXPECT_EQ(at(pic, 150, 150)[0], 0);
  EXPECT_EQ(at(pic, 150, 150)[3], 0);
}

TEST(FrameDecoder, SizeChangeReplacesThePicture) {
  FrameDecoder dec(1);
  Picture pic;
  std::vector<FrameDecoder::Tile> none;
  dec.Draw(none, 4, 4, pic);
  pic.Pix.assign(pic.Pix.size(), 7);
  dec.Draw(none, 4, 4, pic);
  EXPECT_EQ(pic.Pix[0], 7);  // same size: kept
  dec.Draw(none, 8, 2, pic);
  EXPECT_EQ(pic.W, 8);
  EXPECT_EQ(pic.H, 2);
  EXPECT_EQ(pic.Pix[0], 0);
}

}  // namespace
}  // namespace qm::viewer
