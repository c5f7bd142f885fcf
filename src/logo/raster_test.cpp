#include "logo/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::logo {
namespace {

Shape rect(RGBA fill, float x0, float y0, float x1, float y1) {
  return {fill,
          {{VerbMove, {Point{x0, y0}}}, {VerbLine, {Point{x1, y0}}}, {VerbLine, {Point{x1, y1}}},
           {VerbLine, {Point{x0, y1}}}, {VerbClose, {}}}};
}
const RGBA kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};

RGBA pixel(const Picture& p, int x, int y) {
  const uint8_t* q = &p.RGBA[(size_t(y) * p.Px + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

Picture raster(std::span<const Shape> shapes, int px, float size) {
  auto got = Raster(shapes, px, size);
  EXPECT_TRUE(got.ok()) << got.error().Message();
  return got.ok() ? std::move(got).value() : Picture{};
}

// A band over the left part of the first pixel column shows how many samples a pixel has: one
// sample column is 1/n of the pixel, and a sample counts once half of it is covered.
TEST(Raster, SamplesPerAxisFollowThePictureSize) {
  struct Case {
    int px, n;
  } cases[] = {{1, 16}, {16, 16}, {64, 16}, {100, 10}, {256, 4}, {300, 4}, {2048, 4}};
  for (const Case& c : cases) {
    const float size = float(c.px);  // one unit a pixel
    const float sample = 1.0f / float(c.n);
    const Shape one[] = {rect(kRed, 0, 0, sample * 0.55f, size)};   // just over half a sample: one column
    const Shape none[] = {rect(kRed, 0, 0, sample * 0.45f, size)};  // under half: nothing
    const Shape two[] = {rect(kRed, 0, 0, sample * 1.5f, size)};    // one and a half: both columns
    const int n2 = c.n * c.n;
    auto want = [&](int m) { return uint8_t((n2 / 2 + 255 * m) / n2); };
    Picture p = raster(one, c.px, size);
    EXPECT_EQ(pixel(p, 0, c.px / 2), (RGBA{255, 0, 0, want(c.n)})) << c.px;
    if (c.px > 1) {
      EXPECT_EQ(pixel(p, 1, c.px / 2).A, 0) << c.px;
    }
    EXPECT_EQ(pixel(raster(none, c.px, size), 0, 0).A, 0) << c.px;
    EXPECT_EQ(pixel(raster(two, c.px, size), 0, c.px - 1).A, want(2 * c.n)) << c.px;
  }
}

TEST(Raster, AHalfCoveredPixelKeepsItsColourWithHalfTheAlpha) {
  // 300 px: 4 x 4 samples, 8 of 16 covered: (8 + 255 * 8) / 16 = 128; colour not darkened.
  const Shape half[] = {rect(kBlue, 0, 0, 0.5f, 300)};
  Picture p = raster(half, 300, 300);
  EXPECT_EQ(pixel(p, 0, 7), (RGBA{0, 0, 255, 128}));
  EXPECT_EQ(pixel(p, 1, 7), (RGBA{0, 0, 0, 0}));
}

TEST(Raster, LaterShapesWinAndColoursAverageOverCoveredSamples) {
  // 64 px, 16 x 16 samples. Red covers pixel (0, 0), blue its right half on top.
  const Shape shapes[] = {rect(kRed, 0, 0, 1, 1), rect(kBlue, 0.5f, 0, 1, 1)};
  Picture p = raster(shapes, 64, 64);
  EXPECT_EQ(pixel(p, 0, 0), (RGBA{128, 0, 128, 255}));  // (128 * 255 + 64) / 256 rounds to 128
  // Blue below the coverage threshold leaves the red samples red.
  const Shape thin[] = {rect(kRed, 0, 0, 1, 1), rect(kBlue, 0, 0, 1.0f / 16 * 0.4f, 1)};
  EXPECT_EQ(pixel(raster(thin, 64, 64), 0, 0), kRed);
  // A transparent fill on top takes the samples it covers out of the count.
  const Shape clear[] = {rect(kRed, 0, 0, 1, 1), rect(RGBA{9, 9, 9, 0}, 0, 0, 0.5f, 1)};
  EXPECT_EQ(pixel(raster(clear, 64, 64), 0, 0), (RGBA{255, 0, 0, 128}));
}

TEST(Raster, NonZeroWindingAndSubpaths) {
  auto square = [](std::vector<Seg>& path, float x0, float y0, float x1, float y1, bool clockwise) {
    path.push_back({VerbMove, {Point{x0, y0}}});
    if (clockwise) {
      path.push_back({VerbLine, {Point{x1, y0}}});
      path.push_back({VerbLine, {Point{x1, y1}}});
      path.push_back({VerbLine, {Point{x0, y1}}});
    } else {
      path.push_back({VerbLine, {Point{x0, y1}}});
      path.push_back({VerbLine, {Point{x1, y1}}});
      path.push_back({VerbLine, {Point{x1, y0}}});
    }
    path.push_back({VerbClose, {}});
  };
  struct Case {
    const char* name;
    bool innerClockwise;
    uint8_t wantCentreAlpha;
  } cases[] = {{"opposite winding cuts a hole", false, 0}, {"the same winding stays filled", true, 255}};
  for (const Case& c : cases) {
    Shape s{kRed, {}};
    square(s.Path, 0, 0, 10, 10, true);
    square(s.Path, 3, 3, 7, 7, c.innerClockwise);
    Picture p = raster(std::span(&s, 1), 10, 10);
    EXPECT_EQ(pixel(p, 5, 5).A, c.wantCentreAlpha) << c.name;
    EXPECT_EQ(pixel(p, 1, 1), kRed) << c.name;
  }
}

TEST(Raster, CurvesFillTheirArea) {
  // A circle of radius 40 about (50, 50) from four cubic quarters, at 100 px.
  Logo l{.Size = 100, .Shapes = {Shape{kRed, {{VerbMove, {Point{90, 50}}}}}}};
  std::vector<Shape> withDisc = l.WithBacking();  // the disc of radius Radius - 1 = 39
  Picture p = raster(withDisc, 100, 100);
  double area = 0;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) area += pixel(p, x, y).A / 255.0;
  }
  EXPECT_NEAR(area, std::numbers::pi * 39 * 39, 15);
  EXPECT_EQ(pixel(p, 50, 50), (RGBA{255, 255, 255, 255}));
  EXPECT_EQ(pixel(p, 50, 10).A, 0);
  EXPECT_EQ(pixel(p, 50, 12), (RGBA{255, 255, 255, 255}));

  // A quadratic hump: under it filled, above it empty.
  Shape q{kBlue,
          {{VerbMove, {Point{0, 10}}}, {VerbQuad, {Point{5, -10}, Point{10, 10}}}, {VerbClose, {}}}};
  Picture hump = raster(std::span(&q, 1), 10, 10);
  EXPECT_EQ(pixel(hump, 5, 8).A, 255);  // the curve's top is at y = 0
  EXPECT_EQ(pixel(hump, 0, 0).A, 0);
}

TEST(Raster, AnOpenSubpathIsClosedForTheFill) {
  // A triangle drawn without a close, twice (the second after a move): filled like a closed
  // one, and nothing spills to its right.
  Shape open{kRed, {{VerbMove, {Point{0, 0}}}, {VerbLine, {Point{4, 0}}}, {VerbLine, {Point{4, 4}}},
                    {VerbMove, {Point{0, 6}}}, {VerbLine, {Point{4, 6}}}, {VerbLine, {Point{4, 10}}}}};
  Shape closed{kRed, {{VerbMove, {Point{0, 0}}}, {VerbLine, {Point{4, 0}}}, {VerbLine, {Point{4, 4}}}, {VerbClose, {}},
                      {VerbMove, {Point{0, 6}}}, {VerbLine, {Point{4, 6}}}, {VerbLine, {Point{4, 10}}}, {VerbClose, {}}}};
  Picture a = raster(std::span(&open, 1), 10, 10), b = raster(std::span(&closed, 1), 10, 10);
  EXPECT_EQ(a.RGBA, b.RGBA);
  EXPECT_EQ(pixel(a, 3, 1).A, 255);
  EXPECT_EQ(pixel(a, 8, 2).A, 0);
  EXPECT_EQ(pixel(a, 8, 8).A, 0);
}

TEST(Raster, FarOutCoordinatesAreClippedNotOverflowed) {
  const float big = 1e30f;
  struct Case {
    const char* name;
    Shape shape;
    uint8_t want;  // alpha of every pixel
  } cases[] = {
      {"a square far larger than the picture", rect(kRed, -big, -big, big, big), 255},
      {"a square far to the left", rect(kRed, -3 * big, 0, -big, 10), 0},
      {"a square far below", rect(kRed, 0, big, 10, 2 * big), 0},
      {"the largest floats", rect(kRed, -std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::max(), std::numeric_limits<float>::max()),
       255},
      {"a curve far around the picture",
       Shape{kRed, {{VerbMove, {Point{-big, -big}}}, {VerbCubic, {Point{big, -big}, Point{big, big}, Point{-big, big}}},
                    {VerbClose, {}}}},
       255},
  };
  for (const Case& c : cases) {
    Picture p = raster(std::span(&c.shape, 1), 16, 10);
    ASSERT_EQ(p.RGBA.size(), 16u * 16 * 4);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) ASSERT_EQ(pixel(p, x, y).A, c.want) << c.name << " " << x << "," << y;
    }
  }
}

TEST(Raster, RefusesSizesItCannotDraw) {
  const Shape s[] = {rect(kRed, 0, 0, 1, 1)};
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int px;
    float size;
    const char* want;
  } cases[] = {
      {0, 10, "logo: cannot make a picture of 0 pixels"},
      {-5, 10, "logo: cannot make a picture of -5 pixels"},
      {kMaxRasterPx + 1, 10, "logo: a picture of 4097 pixels is too large (at most 4096)"},
      {std::numeric_limits<int>::max(), 10, "logo: a picture of 2147483647 pixels is too large (at most 4096)"},
      {16, 0, "logo: the drawing size must be a positive number, got 0"},
      {16, -1, "logo: the drawing size must be a positive number, got -1"},
      {16, inf, "logo: the drawing size must be a positive number, got inf"},
      {16, nan, "logo: the drawing size must be a positive number, got nan"},
  };
  for (const Case& c : cases) {
    auto got = Raster(s, c.px, c.size);
    ASSERT_FALSE(got.ok()) << c.px << " " << c.size;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  Shape bad = rect(kRed, 0, 0, nan, 1);
  auto got = Raster(std::span(&bad, 1), 16, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "logo: shape 0 has a point that is not a finite number");
  Shape odd{kRed, {{Verb(9), {}}}};
  got = Raster(std::span(&odd, 1), 16, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "logo: shape 0 has a segment of unknown kind 9");
}

TEST(Raster, TheLargestPictureIsMade) {
  const Shape s[] = {rect(kRed, 0, 0, 1, 1)};
  Picture p = raster(s, kMaxRasterPx, 2);
  ASSERT_EQ(p.RGBA.size(), size_t(kMaxRasterPx) * kMaxRasterPx * 4);
  EXPECT_EQ(pixel(p, 0, 0), kRed);
  EXPECT_EQ(pixel(p, kMaxRasterPx / 2 - 1, kMaxRasterPx / 2 - 1), kRed);
  EXPECT_EQ(pixel(p, kMaxRasterPx / 2, 0).A, 0);
}

TEST(Raster, NoShapesGiveATransparentPicture) {
  Picture p = raster({}, 3, 1);
  EXPECT_EQ(p.RGBA, std::vector<uint8_t>(3 * 3 * 4, 0));
}

TEST(Backing, TheDiscReachesOneUnitShortOfTheFarthestEndPoint) {
  // End points: (1247, 627) lies 620 from the centre of a 1254 square; closes do not count.
  Logo l{.Size = 1254,
         .Shapes = {Shape{kBlue, {{VerbMove, {Point{627, 627}}}, {VerbLine, {Point{1247, 627}}}, {VerbClose, {}}}},
                    Shape{kRed, {{VerbQuad, {Point{0, 0}, Point{627, 100}}}}}}};
  EXPECT_FLOAT_EQ(l.Radius(), 620);
  auto shapes = l.WithBacking();
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_EQ(shapes[0].Fill, (RGBA{255, 255, 255, 255}));
  const auto& c = shapes[0].Path;
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], (Seg{VerbMove, {Point{627 + 619, 627}}}));
  const float k = 0.5522848f * 619;
  EXPECT_EQ(c[1], (Seg{VerbCubic, {Point{1246, 627 + k}, Point{627 + k, 1246}, Point{627, 1246}}}));
  EXPECT_EQ(c[2].P[2], (Point{8, 627}));
  EXPECT_EQ(c[3].P[2], (Point{627, 8}));
  EXPECT_EQ(c[4].P[2], (Point{1246, 627}));
  EXPECT_EQ(c[5].Verb, VerbClose);
  EXPECT_EQ(shapes[1].Path, l.Shapes[0].Path);
  EXPECT_EQ(shapes[2].Fill, kRed);
  EXPECT_EQ(l.Shapes.size(), 2u);  // the logo itself is unchanged

  EXPECT_EQ(Logo{.Size = 10}.Radius(), 0);
}

}  // namespace
}  // namespace qm::logo
