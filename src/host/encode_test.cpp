#include "host/encode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

#include "proto/messages.h"

namespace qm::host {
namespace {

std::vector<uint8_t> frame(int w, int h, uint8_t fill = 0) { return std::vector<uint8_t>(size_t(w) * h * 4, fill); }

void poke(std::vector<uint8_t>& f, int w, int x, int y) { f[(size_t(y) * w + x) * 4] ^= 0xff; }

TEST(DiffTiles, Cases) {
  const int W = 1920, H = 1080;
  auto prev = frame(W, H);

  auto cur = prev;
  EXPECT_TRUE(diffTiles(cur, prev, W, H, false).empty());

  poke(cur, W, W - 1, H - 1);  // only the last pixel
  EXPECT_EQ(diffTiles(cur, prev, W, H, false), (std::vector<Rect>{{1792, 1024, 1920, 1080}}));

  cur = prev;
  for (int t = 0; t < 5; ++t) poke(cur, W, t * 128 + 5, 130);  // five tiles in a row
  EXPECT_EQ(diffTiles(cur, prev, W, H, false), (std::vector<Rect>{{0, 128, 512, 256}, {512, 128, 640, 256}}));

  cur = prev;
  poke(cur, W, 0, 0);
  poke(cur, W, 256 + 127, 127);  // changed, unchanged, changed
  EXPECT_EQ(diffTiles(cur, prev, W, H, false), (std::vector<Rect>{{0, 0, 128, 128}, {256, 0, 384, 128}}));

  auto full = diffTiles(cur, prev, W, H, true);
  ASSERT_EQ(full.size(), 36u);  // 9 tile rows of 512, 512, 512 and 384
  EXPECT_EQ(full[3], (Rect{1536, 0, 1920, 128}));
  EXPECT_EQ(full[35], (Rect{1536, 1024, 1920, 1080}));
  for (size_t i = 1; i < full.size(); ++i) {
    EXPECT_TRUE(full[i].MinY > full[i - 1].MinY || full[i].MinX >= full[i - 1].MaxX);  // row-major
  }
}

TEST(DiffTiles, NarrowDisplayAndRunEndingAtTheEdge) {
  const int W = 100, H = 300;
  auto prev = frame(W, H), cur = frame(W, H);
  EXPECT_EQ(diffTiles(cur, prev, W, H, true),
            (std::vector<Rect>{{0, 0, 100, 128}, {0, 128, 100, 256}, {0, 256, 100, 300}}));
  const int W2 = 600;
  auto p2 = frame(W2, 128), c2 = frame(W2, 128);
  poke(c2, W2, 599, 0);
  poke(c2, W2, 300, 0);
  poke(c2, W2, 400, 127);
  EXPECT_EQ(diffTiles(c2, p2, W2, 128, false), (std::vector<Rect>{{256, 0, 600, 128}}));
}

// After copying the rectangles that diffTiles found, the previous frame is the current one.
TEST(CopyRects, MakesThePreviousFrameTheCurrentOne) {
  const int W = 700, H = 300;  // partial tiles at the right and at the bottom
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pokes;
    bool full;
  };
  const Case cases[] = {
      {"unchanged", {}, false},
      {"last pixel", {{W - 1, H - 1}}, false},
      {"five tiles in a row, then the right edge", {{5, 130}, {133, 140}, {300, 200}, {400, 255}, {520, 129}, {699, 131}}, false},
      {"scattered", {{0, 0}, {383, 127}, {600, 299}, {64, 260}}, false},
      {"a whole tile row and a tile below it", {{0, 0}, {128, 0}, {256, 0}, {384, 0}, {512, 0}, {640, 0}, {10, 290}}, false},
      {"a tile row but its first tile", {{128, 0}, {256, 0}, {384, 0}, {512, 0}, {640, 0}}, false},
      {"whole frame over another picture", {{1, 1}}, true},
  };
  srand(5);
  auto prev = frame(W, H);
  for (auto& b : prev) b = static_cast<uint8_t>(rand());
  for (const Case& c : cases) {
    auto cur = prev;
    for (auto [x, y] : c.pokes) poke(cur, W, x, y);
    auto old = c.full ? frame(W, H, 0x5a) : prev;
    auto rects = diffTiles(cur, old, W, H, c.full);
    copyRects(old, cur, W, rects);
    EXPECT_TRUE(old == cur) << c.name;
    EXPECT_TRUE(diffTiles(cur, old, W, H, false).empty()) << c.name;
  }
}

TEST(Quality, Table) {
  EXPECT_EQ(qualityFor(0), 40);
  EXPECT_EQ(qualityFor(1), 68);
  EXPECT_EQ(qualityFor(2), 88);
  EXPECT_EQ(qualityFor(7), 68);
  EXPECT_EQ(qualityFor(-1), 68);
}

// An encoder of `workers` threads; null (with the failure recorded) when it cannot start.
std::unique_ptr<Encoder> encoder(int workers) {
  auto e = Encoder::New(workers);
  if (!e.ok()) {
    ADD_FAILURE() << e.error().Message();
    return nullptr;
  }
  return std::move(*e);
}

// A tile must decode to its own rectangle's pixels (within JPEG error), blue/red not swapped.
TEST(Encoder, TilesDecodeToTheirRectangles) {
  const int W = 700, H = 300;
  auto f = frame(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &f[(size_t(y) * W + x) * 4];
      p[0] = 200;                         // blue
      p[1] = static_cast<uint8_t>(y / 2);  // green
      p[2] = x < 350 ? 30 : 220;          // red
      p[3] = 0;
    }
  }
  auto rects = diffTiles(f, f, W, H, true);
  auto enc = encoder(3);
  ASSERT_TRUE(enc);
  auto msgs = enc->encode(f, W, rects, 2);
  ASSERT_EQ(msgs.size(), rects.size());
  tjhandle d = tjInitDecompress();
  for (size_t i = 0; i < msgs.size(); ++i) {
    uint16_t x, y, w, h;
    proto::Msg jpeg;
    ASSERT_TRUE(proto::ParseTile(msgs[i], &x, &y, &w, &h, &jpeg));
    EXPECT_EQ((Rect{x, y, x + w, y + h}), rects[i]);
    int jw, jh, sub, cs;
    ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &cs), 0);
    ASSERT_EQ(jw, w);
    ASSERT_EQ(jh, h);
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    ASSERT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), rgba.data(), w, w * 4, h, TJPF_RGBA, 0), 0);
    // Sample the middle of the tile.
    int mx = w / 2, my = h / 2;
    const uint8_t* px = &rgba[(size_t(my) * w + mx) * 4];
    int gx = x + mx, gy = y + my;
    EXPECT_NEAR(px[0], gx < 350 ? 30 : 220, 12);
    EXPECT_NEAR(px[1], gy / 2, 12);
    EXPECT_NEAR(px[2], 200, 12);
  }
  tjDestroy(d);
}

// Each message is its head and exactly what TurboJPEG makes of the rectangle on its own, also
// when one worker's buffer has to grow several times within a frame, and again on the next
// frame in the same buffers.
TEST(Encoder, MessagesAreTurboJPEGsOwnOutputWhateverTheWorkers) {
  const int W = 1920, H = 1080;
  srand(11);
  std::vector<std::vector<uint8_t>> frames(2, frame(W, H));
  for (auto& f : frames) {
    for (auto& b : f) b = static_cast<uint8_t>(rand());  // noise: large tiles
  }
  auto rects = diffTiles(frames[0], frames[1], W, H, true);
  tjhandle ref = tjInitCompress();
  for (int workers : {1, 3}) {
    auto enc = encoder(workers);
    ASSERT_TRUE(enc);
    for (const auto& f : frames) {
      const auto& msgs = enc->encode(f, W, rects, 2);
      ASSERT_EQ(msgs.size(), rects.size());
      size_t total = 0;
      for (size_t i = 0; i < rects.size(); ++i) {
        const Rect& r = rects[i];
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(ref, &f[(size_t(r.MinY) * W + r.MinX) * 4], r.Dx(), W * 4, r.Dy(), TJPF_BGRX, &jpeg, &size,
                              TJSAMP_420, 88, 0),
                  0);
        Bytes want(proto::kTileHeader);
        proto::PutTileHeader(want.data(), r.MinX, r.MinY, r.Dx(), r.Dy());
        want.insert(want.end(), jpeg, jpeg + size);
        tjFree(jpeg);
        EXPECT_TRUE(Bytes(msgs[i]) == want) << workers << " worker(s), rectangle " << i;
        total += msgs[i].size();
      }
      EXPECT_GT(total, size_t(1) << 20) << "four times the first buffer of a worker";
    }
  }
  tjDestroy(ref);
}

TEST(Encoder, LowerLevelsGiveSmallerTilesAndReuseAcrossFrames) {
  const int W = 512, H = 128;
  auto f = frame(W, H);
  srand(7);
  for (auto& b : f) b = static_cast<uint8_t>(rand());
  auto enc = encoder(2);
  ASSERT_TRUE(enc);
  std::vector<Rect> one = {{0, 0, W, H}};
  size_t low = enc->encode(f, W, one, 0).at(0).size();
  size_t high = enc->encode(f, W, one, 2).at(0).size();
  EXPECT_LT(low, high);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(enc->encode(f, W, one, 1).size(), 1u);
  EXPECT_TRUE(enc->encode(f, W, {}, 1).empty());
}

TEST(Encoder, FailedRectanglesAreDropped) {
  const int W = 256, H = 128;
  auto f = frame(W, H);
  auto enc = encoder(2);
  ASSERT_TRUE(enc);
  std::vector<Rect> rects = {{0, 0, 128, 128}, {128, 0, 128, 128} /* empty */, {128, 0, 256, 128}};
  auto msgs = enc->encode(f, W, rects, 1);
  ASSERT_EQ(msgs.size(), 2u);
  uint16_t x, y, w, h;
  proto::Msg jpeg;
  ASSERT_TRUE(proto::ParseTile(msgs[1], &x, &y, &w, &h, &jpeg));
  EXPECT_EQ(x, 128);
}

TEST(Encoder, WorkerCount) {
  auto e = newEncoder();
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ((*e)->workers(), FrameWorkers());
}

}  // namespace
}  // namespace qm::host
