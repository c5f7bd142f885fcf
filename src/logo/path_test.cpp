#include "logo/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <numbers>

namespace qm::logo {
namespace {

std::vector<Seg> arc(bool large, bool sweep, double rx, double ry, double phi, double x1, double y1, double x2,
                     double y2, Error* err = nullptr) {
  std::vector<Seg> out;
  Error e = arcToCubics(large, sweep, rx, ry, phi, x1, y1, x2, y2, Affine{}, out);
  if (err) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message();
  }
  return out;
}

// The point of a cubic at t, from the start before it.
Point bezier(Point p0, const Seg& s, double t) {
  const double u = 1 - t;
  auto at = [&](double a, double b, double c, double d) {
    return u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
  };
  return {float(at(p0.X, s.P[0].X, s.P[1].X, s.P[2].X)), float(at(p0.Y, s.P[0].Y, s.P[1].Y, s.P[2].Y))};
}

TEST(Arc, OnePieceForEachStartedQuarterTurnAndTheLastEndsExactly) {
  const double r = 10, cx = 50, cy = 50;
  struct Case {
    double degrees;
    size_t pieces;
  } cases[] = {{45, 1}, {90, 1}, {135, 2}, {180, 2}, {270, 3}, {300, 4}, {359, 4}};
  for (const Case& c : cases) {
    const double a = c.degrees * std::numbers::pi / 180;
    const double x2 = cx + r * std::cos(a), y2 = cy + r * std::sin(a);
    auto out = arc(c.degrees > 180, true, r, r, 0, cx + r, cy, x2, y2);
    ASSERT_EQ(out.size(), c.pieces) << c.degrees;
    EXPECT_EQ(out.back().P[2], (Point{float(x2), float(y2)})) << c.degrees;
    // Every piece stays on the circle.
    Point from{float(cx + r), float(cy)};
    for (const Seg& s : out) {
      ASSERT_EQ(s.Verb, VerbCubic);
      for (double t : {0.25, 0.5, 0.75}) {
        Point p = bezier(from, s, t);
        EXPECT_NEAR(std::hypot(p.X - cx, p.Y - cy), r, 0.01) << c.degrees;
      }
      from = s.P[2];
    }
  }
}

TEST(Arc, FlagsPickTheSideAndTheWay) {
  // From (0, 0) to (20, 0) with radius 20: the small arc bulges by 2.68, the large one by 37.3.
  struct Case {
    bool large, sweep;
    double wantY;  // the arc's mid-point height, y down
  } cases[] = {{false, true, -2.679}, {false, false, 2.679}, {true, true, -37.32}, {true, false, 37.32}};
  for (const Case& c : cases) {
    auto out = arc(c.large, c.sweep, 20, 20, 0, 0, 0, 20, 0);
    ASSERT_FALSE(out.empty());
    // The mid-point of the arc is where x = 10 on it, at the far side from the chord.
    double extreme = 0;
    Point from{0, 0};
    for (const Seg& s : out) {
      for (int i = 0; i <= 20; ++i) {
        Point p = bezier(from, s, i / 20.0);
        if (std::abs(p.Y) > std::abs(extreme)) extreme = p.Y;
      }
      from = s.P[2];
    }
    EXPECT_NEAR(extreme, c.wantY, 0.02) << c.large << c.sweep;
  }
}

TEST(Arc, DegenerateArcs) {
  EXPECT_TRUE(arc(false, true, 5, 5, 0, 3, 4, 3, 4).empty());  // to its own start

  auto straight = arc(false, true, 0, 5, 0, 1, 2, 7, 8);
  ASSERT_EQ(straight.size(), 1u);
  EXPECT_EQ(straight[0].P, (std::array<Point, 3>{Point{1, 2}, Point{7, 8}, Point{7, 8}}));

  // Negative radii count as positive.
  EXPECT_EQ(arc(false, true, -10, -10, 0, 0, 0, 20, 0), arc(false, true, 10, 10, 0, 0, 0, 20, 0));
}

TEST(Arc, RadiiTooSmallAreScaledUpToPassThroughBothEnds) {
  // A radius of 1 between points 10 apart becomes 5: half a circle about (5, 0).
  auto out = arc(false, true, 1, 1, 0, 0, 0, 10, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].P[2].X, 5, 1e-4);
  EXPECT_NEAR(out[0].P[2].Y, -5, 1e-4);
  EXPECT_EQ(out[1].P[2], (Point{10, 0}));
  // The same with a turned ellipse: it still ends on the point.
  auto turned = arc(true, false, 1, 3, 30, 2, 3, 40, -7);
  ASSERT_FALSE(turned.empty());
  EXPECT_EQ(turned.back().P[2], (Point{40, -7}));
}

TEST(Arc, EnormousAndTinyRadiiAreDrawnSafely) {
  // Radii of 1e300 over a chord of 10: the small arc is its chord.
  auto flat = arc(false, true, 1e300, 1e300, 0, 0, 0, 10, 0);
  ASSERT_FALSE(flat.empty());
  EXPECT_EQ(flat.back().P[2], (Point{10, 0}));
  for (const Seg& s : flat) {
    for (const Point& p : s.P) {
      EXPECT_NEAR(p.Y, 0, 1e-3);
      EXPECT_GE(p.X, -1e-3);
      EXPECT_LE(p.X, 10 + 1e-3);
    }
  }
  // Its large arc would leave every float behind.
  Error err;
  arc(true, true, 1e300, 1e300, 0, 0, 0, 10, 0, &err);
  EXPECT_EQ(err.Message(), "logo: path point out of range");
  // Radii below every double's reach scale up like any small radius.
  auto tiny = arc(false, true, 1e-300, 1e-300, 0, 0, 0, 10, 0);
  ASSERT_EQ(tiny.size(), 2u);
  EXPECT_NEAR(tiny[0].P[2].Y, -5, 1e-4);
  // A turn of 1e300 degrees is some turn: finite, ending on the point.
  auto spun = arc(false, true, 3, 5, 1e300, 0, 0, 4, 1);
  ASSERT_FALSE(spun.empty());
  EXPECT_EQ(spun.back().P[2], (Point{4, 1}));
}

TEST(Arc, PiecesAreMappedThroughTheMatrix) {
  std::vector<Seg> out;
  Affine m{.a = 2, .d = 2, .e = 100, .f = 0};
  ASSERT_FALSE(arcToCubics(false, true, 5, 5, 0, 0, 0, 10, 0, m, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NEAR(out[0].P[2].X, 110, 1e-4);
  EXPECT_NEAR(out[0].P[2].Y, -10, 1e-4);
  EXPECT_EQ(out[1].P[2], (Point{120, 0}));
}

TEST(Number, TheSubsetsDecimalFormsOnly) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  } cases[] = {{"1", true, 1},       {"-2.5", true, -2.5}, {"+.5", true, 0.5}, {"1.", true, 1},
               {"1e3", true, 1000},  {"1E-2", true, 0.01}, {"1e-400", true, 0}, {"", false, 0},
               {".", false, 0},      {"-", false, 0},      {"1e", false, 0},    {"1e400", false, 0},
               {"inf", false, 0},    {"nan", false, 0},    {"0x10", false, 0},  {" 1", false, 0},
               {"1 ", false, 0},     {"1.2.3", false, 0},  {"--1", false, 0}};
  for (const Case& c : cases) {
    double v = -99;
    EXPECT_EQ(ParseNumber(c.in, &v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
}

// Short numbers are read without strtod; what they give must be what it gives, to the bit.
TEST(Number, ShortNumbersReadAsStrtodReadsThem) {
  auto same = [](const std::string& text) {
    double v = -99;
    ASSERT_TRUE(ParseNumber(text, &v)) << text;
    const double want = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(std::signbit(v), std::signbit(want)) << text;
    EXPECT_EQ(v, want) << text;
  };
  for (const char* text : {"0", "-0", "+0", "-0.0", ".5", "5.", "0.1", "0.3", "-123.456", "999999999999999",
                           "99999999999999.9", ".000000000000001", "9007199254740993", "1234567890123456789012",
                           "0.1000000000000000055511151231257827", "00000000000000000001.5", "2.2250738585072014"}) {
    same(text);
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int n = 1 + int(rng() % 17);
    std::string text = rng() % 2 ? "-" : "";
    const int dot = int(rng() % size_t(n + 1));
    for (int k = 0; k < n; ++k) {
      if (k == dot) text += '.';
      text += char('0' + rng() % 10);
    }
    same(text);
  }
}

}  // namespace
}  // namespace qm::logo
