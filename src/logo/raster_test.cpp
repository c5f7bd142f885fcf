#include "logo/raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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

// Curves that reach far outside the picture are cut only where they pass near it, so each must
// still cover what a fine outline of it covers: here the curve sampled at two million points,
// kept wherever it is near the picture and every thousandth elsewhere.
TEST(Raster, FarOffCurvesCoverWhatTheirFineOutlinesCover) {
  struct Case {
    const char* name;
    Seg move, curve;         // a quadratic's P[1] is copied to P[2] below
    std::vector<Point> rest;  // lines, then back to the start
  } cases[] = {
      {"far left and right, within the rows", {VerbMove, {Point{2, 2}}},
       {VerbCubic, {Point{-1e4f, 2}, Point{1e4f, 14}, Point{14, 14}}}, {{2, 14}}},
      {"far above and below, across the rows", {VerbMove, {Point{4, -1e5f}}},
       {VerbCubic, {Point{40, 3e5f}, Point{-30, -2e5f}, Point{12, 1e5f}}}, {{15, 1e5f}, {15, -1e5f}}},
      {"a quadratic far above", {VerbMove, {Point{2, 8}}}, {VerbQuad, {Point{8, -1e6f}, Point{14, 8}}}, {}},
      // y = (x - 8)^2 / 8 + 2 from x = -1000 to 1016: curved where it crosses the picture.
      {"a parabola from far away", {VerbMove, {Point{-1000, 127010}}},
       {VerbQuad, {Point{8, -127006}, Point{1016, 127010}}}, {}},
      {"the parabola as a cubic", {VerbMove, {Point{-1000, 127010}}},
       {VerbCubic, {Point{-328, -42334}, Point{344, -42334}, Point{1016, 127010}}}, {}},
      {"wholly left, across the rows", {VerbMove, {Point{-1e4f, -50}}},
       {VerbCubic, {Point{-3e4f, 0}, Point{-5e3f, 30}, Point{-2e4f, 60}}}, {{9, 60}, {9, -50}}},
      {"around the picture", {VerbMove, {Point{-1e7f, -1e7f}}},
       {VerbCubic, {Point{1e7f, -1e7f}, Point{1e7f, 1e7f}, Point{-1e7f, 1e7f}}}, {}},
  };
  for (const Case& c : cases) {
    Shape curved{kRed, {c.move, c.curve}}, fine{kRed, {c.move}};
    const bool quad = c.curve.Verb == VerbQuad;
    const Point p0 = c.move.P[0], p1 = c.curve.P[0], p2 = quad ? c.curve.P[0] : c.curve.P[1],
                p3 = quad ? c.curve.P[1] : c.curve.P[2];
    constexpr int kSamples = 2000000;
    for (int i = 1; i <= kSamples; ++i) {
      const double t = double(i) / kSamples, u = 1 - t;
      double x, y;
      if (quad) {
        x = u * u * p0.X + 2 * u * t * p1.X + t * t * p3.X;
        y = u * u * p0.Y + 2 * u * t * p1.Y + t * t * p3.Y;
      } else {
        x = u * u * u * p0.X + 3 * u * u * t * p1.X + 3 * u * t * t * p2.X + t * t * t * p3.X;
        y = u * u * u * p0.Y + 3 * u * u * t * p1.Y + 3 * u * t * t * p2.Y + t * t * t * p3.Y;
      }
      const bool near = x > -50 && x < 66 && y > -50 && y < 66;
      if (near || i % 1000 == 0 || i == kSamples) fine.Path.push_back({VerbLine, {Point{float(x), float(y)}}});
    }
    for (const Point& p : c.rest) {
      curved.Path.push_back({VerbLine, {p}});
      fine.Path.push_back({VerbLine, {p}});
    }
    curved.Path.push_back({VerbClose, {}});
    fine.Path.push_back({VerbClose, {}});
    ASSERT_LT(fine.Path.size(), 100000u) << c.name;
    Picture a = raster(std::span(&curved, 1), 16, 16), b = raster(std::span(&fine, 1), 16, 16);
    ASSERT_EQ(a.RGBA.size(), b.RGBA.size());
    int covered = 0;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        // 256 samples a pixel: a few on an edge may fall the other way.
        EXPECT_NEAR(pixel(a, x, y).A, pixel(b, x, y).A, 3) << c.name << " at " << x << "," << y;
        covered += pixel(b, x, y).A > 0;
      }
    }
    EXPECT_GT(covered, 16) << c.name;
  }
}

// What a picture may cost is bounded by its own size: shapes that would take far more are
// refused, and shapes of the same kinds in sane numbers are drawn.
TEST(Raster, WorkBeyondWhatThePictureAllowsIsRefused) {
  auto squares = [](int count) {
    std::vector<Shape> out;
    for (int i = 0; i < count; ++i) out.push_back(rect(RGBA{uint8_t(i), 0, 0, 255}, 0, 0, 10, 10));
    return out;
  };
  // One shape of `count` lines from the top of the picture to its bottom and back.
  auto zigzag = [](int count) {
    Shape s{kBlue, {{VerbMove, {Point{0, 0}}}}};
    for (int i = 1; i <= count; ++i) s.Path.push_back({VerbLine, {Point{float(i) * 10 / float(count), i % 2 ? 10.f : 0.f}}});
    return std::vector<Shape>{s};
  };
  // `count` cubics that leave the picture far to the left and right within its rows.
  auto farCubics = [](int count) {
    Shape s{kBlue, {{VerbMove, {Point{5, 5}}}}};
    for (int i = 0; i < count; ++i) s.Path.push_back({VerbCubic, {Point{-1e5f, 5}, Point{1e5f, 6}, Point{5, 5}}});
    return std::vector<Shape>{s};
  };
  struct Case {
    const char* name;
    std::vector<Shape> shapes;
    int px;
    bool refused;
  } cases[] = {
      {"400 layers over the whole picture", squares(400), 64, true},
      {"16 layers over the whole picture", squares(16), 64, false},
      {"40,000 lines across every row", zigzag(40000), 16, true},
      {"200 lines across every row", zigzag(200), 16, false},
      {"20,000 far-off cubics", farCubics(20000), 16, true},
      {"20 far-off cubics", farCubics(20), 16, false},
  };
  for (const Case& c : cases) {
    auto got = Raster(c.shapes, c.px, 10);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(),
                "logo: the shapes take more work than a picture of " + std::to_string(c.px) + " pixels allows")
          << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      int covered = 0;
      for (int y = 0; y < c.px; ++y) {
        for (int x = 0; x < c.px; ++x) covered += pixel(*got, x, y).A > 0;
      }
      EXPECT_GT(covered, 0) << c.name;
    }
  }
  // The last of the layers is the one seen.
  auto layers = Raster(squares(16), 64, 10);
  ASSERT_TRUE(layers.ok());
  EXPECT_EQ(pixel(*layers, 32, 32), (RGBA{15, 0, 0, 255}));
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
