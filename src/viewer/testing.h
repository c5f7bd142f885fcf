// Test helpers: Tile messages as the host's encoder makes them, ones that lie about their size,
// and reading a picture's pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/encode.h"
#include "proto/messages.h"
#include "viewer/picture.h"

namespace qm::viewer::testing {

// A Tile message of a w x h rectangle at (x, y) in one colour.
inline Bytes Tile(int x, int y, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
  }
  auto enc = host::Encoder::New(1);
  if (!enc.ok()) {
    ADD_FAILURE() << enc.error().Message();
    return {};
  }
  auto msgs = (*enc)->encode(px, w, {host::Rect{0, 0, w, h}}, 2);
  Bytes m = msgs.at(0);
  proto::PutTileHeader(m.data(), uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h));
  return m;
}

// The tile with its head and its JPEG's frame header both claiming w x h.
inline Bytes ClaimingSize(Bytes tile, uint16_t w, uint16_t h) {
  uint16_t x, y, ow, oh;
  proto::Msg jpeg;
  EXPECT_TRUE(proto::ParseTile(tile, &x, &y, &ow, &oh, &jpeg));
  proto::PutTileHeader(tile.data(), x, y, w, h);
  for (size_t i = proto::kTileHeader; i + 8 < tile.size(); ++i) {
    if (tile[i] == 0xFF && tile[i + 1] == 0xC0) {  // baseline start of frame: height, then width
      tile[i + 5] = uint8_t(h >> 8);
      tile[i + 6] = uint8_t(h);
      tile[i + 7] = uint8_t(w >> 8);
      tile[i + 8] = uint8_t(w);
      return tile;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return tile;
}

// A decoder of `workers` threads; null (with the failure recorded) when it cannot start.
inline std::unique_ptr<FrameDecoder> Decoder(int workers) {
  auto d = FrameDecoder::New(workers);
  if (!d.ok()) {
    ADD_FAILURE() << d.error().Message();
    return nullptr;
  }
  return std::move(*d);
}

inline const uint8_t* At(const Picture& p, int x, int y) { return &p.Pix[(size_t(y) * p.W + x) * 4]; }

// The pixel shows the colour (JPEG's error allowed) and is opaque.
inline ::testing::AssertionResult Near(const Picture& p, int x, int y, int r, int g, int b) {
  const uint8_t* px = At(p, x, y);
  if (std::abs(px[0] - r) > 8 || std::abs(px[1] - g) > 8 || std::abs(px[2] - b) > 8 || px[3] != 255) {
    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is " << int(px[0]) << "," << int(px[1])
                                         << "," << int(px[2]) << "," << int(px[3]);
  }
  return ::testing::AssertionSuccess();
}

inline bool Zero(const Picture& p, int x, int y) {
  const uint8_t* px = At(p, x, y);
  return px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0;
}

}  // namespace qm::viewer::testing
