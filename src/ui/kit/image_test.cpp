// Toolkit images in real windows under Xvfb (Mesa's renderer), read back: drawn scaled with
// linear filtering, in two windows at once, and after a change of a few rectangles only those
// are uploaded again.
#include "ui/kit/image.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/xvfb_suite.h"
#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

namespace qm::ui {
namespace {

std::vector<uint8_t> solid(int w, int h, std::array<uint8_t, 4> c) {
  std::vector<uint8_t> v(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < v.size(); i += 4) std::copy(c.begin(), c.end(), v.begin() + long(i));
  return v;
}

std::array<uint8_t, 3> at(const FrameEvent& fe, int x, int y) {
  size_t i = (size_t(y) * size_t(fe.Size().x) + size_t(x)) * 4;
  return {fe.Pixels()[i], fe.Pixels()[i + 1], fe.Pixels()[i + 2]};
}

// What one presented frame showed and uploaded.
struct Seen {
  uint64_t uploaded = 0;
  std::vector<std::array<uint8_t, 3>> probes;
};

// Draws `draw` in a window of w × h pixels for each step: the frame is presented, its probe
// pixels read, then `step` runs (with the number of the frame) before the next frame is asked for.
std::vector<Seen> frames(int w, int h, const std::vector<Point>& probes, int n, const std::function<void(const Ctx&)>& draw,
                         const std::function<void(int)>& step = nullptr) {
  std::vector<Seen> out;
  auto win = Window::Open({.title = "image", .widthDp = float(w), .heightDp = float(h), .scale = 1});
  EXPECT_TRUE(win.ok());
  if (!win.ok()) return out;
  while (int(out.size()) < n && (*win)->NextEvent() == Window::EventKind::Frame) {
    FrameEvent& fe = (*win)->Frame();
    const Ctx& ctx = fe.Context();
    fillRounded(ctx, ctx.cs.max, rgb(0x000000), 0);
    draw(ctx);
    fe.SetCapture(true);
    fe.Present();
    Seen s;
    s.uploaded = fe.Uploaded();
    for (Point p : probes) s.probes.push_back(at(fe, p.x, p.y));
    out.push_back(s);
    if (step) step(int(out.size()));
    (*win)->Invalidate();
  }
  return out;
}

class Images : public test::XvfbSuite {};

TEST_F(Images, ScaledWithLinearFilteringAndOnlyChangedRectanglesUploadedAgain) {
  // Two texels, black and white, stretched over 200 pixels: linear filtering ramps between the
  // texel centres (at 50 and 150); nearest sampling would jump at 100.
  auto ramp = Image::New(2, 1, {0, 0, 0, 255, 255, 255, 255, 255});
  auto pic = Image::New(64, 32, solid(64, 32, {0, 0, 255, 255}));
  std::vector<Point> probes = {{20, 50}, {100, 50}, {75, 50}, {180, 50}, {300 + 4, 104}, {300 + 40, 120}};
  std::vector<Seen> seen;
  RunToolkit([&] {
    seen = frames(400, 200, probes, 5,
                  [&](const Ctx& ctx) {
                    ctx.Draw([&](const Ctx& c) { return image(c, ramp, {200, 100}); }, ctx.cs.Loose(), {0, 0});
                    ctx.Draw([&](const Ctx& c) { return image(c, pic, pic->Size()); }, ctx.cs.Loose(), {300, 100});
                  },
                  [&](int done) {
                    if (done == 2) {
                      // One 8 × 8 rectangle of the picture turns green.
                      auto green = solid(64, 32, {0, 255, 0, 255});
                      pic->Update(green.data(), 64 * 4, {Rect{{0, 0}, {8, 8}}});
                    }
                    if (done == 3) pic->Replace(16, 16, solid(16, 16, {255, 0, 0, 255}));
                  });
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].uploaded, 2u + 64 * 32);
  EXPECT_LE(seen[0].probes[0][0], 4);                        // black before the first texel's centre
  EXPECT_NEAR(seen[0].probes[1][0], 128, 8);                 // half-way between the centres
  EXPECT_NEAR(seen[0].probes[2][0], 64, 8);                  // a quarter of the way
  EXPECT_GE(seen[0].probes[3][0], 251);                      // white past the second centre
  EXPECT_EQ(seen[0].probes[4], (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(seen[1].uploaded, 0u);                           // nothing changed, nothing uploaded
  EXPECT_EQ(seen[2].uploaded, 64u);                          // only the changed rectangle
  EXPECT_EQ(seen[2].probes[4], (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(seen[2].probes[5], (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(seen[3].uploaded, 256u);                         // a new size: the whole again
  EXPECT_EQ(seen[3].probes[4], (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(seen[4].uploaded, 0u);
}

// The pixels of a lent image stay with their owner, read under its lock whenever they are drawn.
struct Owner {
  std::mutex mu;
  int w = 64, h = 32;
  std::vector<uint8_t> pix = solid(64, 32, {0, 0, 255, 255});
  std::shared_ptr<Image> img = Image::Lent([this](const std::function<void(const uint8_t*, Point)>& read) {
    std::lock_guard<std::mutex> lk(mu);
    read(pix.data(), {w, h});
  });
  void paint(int nw, int nh, std::array<uint8_t, 4> c, Rect r) {
    std::lock_guard<std::mutex> lk(mu);
    if (nw != w || nh != h) pix = solid(nw, nh, c);
    w = nw;
    h = nh;
    for (int y = r.min.y; y < r.max.y; y++) {
      for (int x = r.min.x; x < r.max.x; x++) std::copy(c.begin(), c.end(), pix.begin() + (long(y) * w + x) * 4);
    }
  }
};

TEST_F(Images, ALentImageUploadsItsOwnersChangesAndWaitsOutAnUntoldNewSize) {
  Owner o;
  o.img->Changed({64, 32}, {});
  std::vector<Seen> seen;
  RunToolkit([&] {
    seen = frames(200, 100, {{4, 4}, {40, 20}}, 5,
                  [&](const Ctx& ctx) { ctx.Draw([&](const Ctx& c) { return image(c, o.img, {64, 32}); }, ctx.cs.Loose(), {0, 0}); },
                  [&](int done) {
                    if (done == 1) {
                      o.paint(64, 32, {0, 255, 0, 255}, {{0, 0}, {8, 8}});
                      o.img->Changed({64, 32}, {Rect{{0, 0}, {8, 8}}});
                    }
                    if (done == 2) {
                      // A change told at the old size, read after the owner took a new one (a
                      // frame of another size came in between): the texture waits for the new size.
                      o.paint(16, 16, {255, 0, 0, 255}, {});
                      o.img->Changed({64, 32}, {Rect{{8, 8}, {16, 16}}});
                    }
                    if (done == 3) o.img->Changed({16, 16}, {});
                  });
  });
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].uploaded, 64u * 32);
  EXPECT_EQ(seen[0].probes[0], (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(seen[1].uploaded, 64u);  // only the rectangle its owner changed
  EXPECT_EQ(seen[1].probes[0], (std::array<uint8_t, 3>{0, 255, 0}));
  EXPECT_EQ(seen[1].probes[1], (std::array<uint8_t, 3>{0, 0, 255}));
  EXPECT_EQ(seen[2].uploaded, 0u);
  EXPECT_EQ(seen[2].probes[1], (std::array<uint8_t, 3>{0, 0, 255}));  // the picture it had
  EXPECT_EQ(seen[3].uploaded, 256u);
  EXPECT_EQ(seen[3].probes[1], (std::array<uint8_t, 3>{255, 0, 0}));
  EXPECT_EQ(seen[4].uploaded, 0u);
}

TEST_F(Images, OneImageInTwoWindowsAtOnce) {
  auto pic = Image::New(32, 32, solid(32, 32, {200, 100, 0, 255}));
  std::vector<Seen> a, b;
  RunToolkit([&] {
    auto draw = [&](const Ctx& ctx) { ctx.Draw([&](const Ctx& c) { return image(c, pic, {64, 64}); }, ctx.cs.Loose(), {10, 10}); };
    std::thread other([&] { b = frames(120, 120, {{40, 40}}, 2, draw); });
    a = frames(100, 100, {{40, 40}, {90, 90}}, 2, draw);
    other.join();
  });
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  for (const auto* s : {&a, &b}) {
    EXPECT_EQ((*s)[0].uploaded, 32u * 32);  // each window has a texture of its own
    EXPECT_EQ((*s)[0].probes[0], (std::array<uint8_t, 3>{200, 100, 0}));
    EXPECT_EQ((*s)[1].uploaded, 0u);
  }
  EXPECT_EQ(a[0].probes[1], (std::array<uint8_t, 3>{0, 0, 0}));  // outside the drawn area
}

// Without a renderer the image is only recorded: its place and the picture's size.
TEST(ImageHeadless, RecordsItsPlaceAndSize) {
  testing::Headless h;
  auto pic = Image::New(3, 2, {});
  EXPECT_EQ(pic->At(2, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));  // short pixel data is transparent
  const Tree& t = h.Run({300, 200}, [&](const Ctx& ctx) {
    return ctx.Draw([&](const Ctx& c) { return image(c, pic, {90, 60}); }, ctx.cs.Loose(), {5, 7});
  });
  const Node* n = t.Find("3x2", "image");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->rect, (Rect{{5, 7}, {95, 67}}));
}

TEST(ImageHeadless, ALentImageReadsItsOwnersPixelsAndKeepsNoneOfItsOwn) {
  Owner o;
  EXPECT_EQ(o.img->Size(), (Point{0, 0}));  // until its owner tells it
  o.img->Changed({64, 32}, {});
  EXPECT_EQ(o.img->Size(), (Point{64, 32}));
  EXPECT_EQ(o.img->At(5, 5), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  o.paint(64, 32, {9, 8, 7, 255}, {{0, 0}, {8, 8}});
  EXPECT_EQ(o.img->At(5, 5), (std::array<uint8_t, 4>{9, 8, 7, 255}));  // read in place
  // Pixels of its own would only hide the owner's.
  auto mine = solid(64, 32, {1, 1, 1, 255});
  o.img->Update(mine.data(), 64 * 4, {Rect{{0, 0}, {64, 32}}});
  o.img->Replace(4, 4, solid(4, 4, {1, 1, 1, 255}));
  EXPECT_EQ(o.img->At(5, 5), (std::array<uint8_t, 4>{9, 8, 7, 255}));
  EXPECT_EQ(o.img->Size(), (Point{64, 32}));
  // The owner at a size the image was not told of: reads stay within the owner's pixels.
  o.paint(4, 4, {5, 5, 5, 255}, {});
  EXPECT_EQ(o.img->At(40, 20), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  o.img->Read([](const uint8_t*, Point size) { EXPECT_EQ(size, (Point{4, 4})); });
}

TEST(ImageHeadless, UpdatesCopyOnlyTheirRectanglesClippedToThePicture) {
  auto pic = Image::New(4, 4, solid(4, 4, {1, 1, 1, 255}));
  auto src = solid(4, 4, {9, 9, 9, 255});
  pic->Update(src.data(), 16, {Rect{{3, 3}, {10, 10}}, Rect{{-5, 0}, {1, 1}}});
  EXPECT_EQ(pic->At(3, 3)[0], 9);
  EXPECT_EQ(pic->At(0, 0)[0], 9);
  EXPECT_EQ(pic->At(1, 0)[0], 1);
  EXPECT_EQ(pic->At(2, 2)[0], 1);
}

}  // namespace
}  // namespace qm::ui
