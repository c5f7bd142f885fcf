#include "ui/kit/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

namespace qm::ui {
namespace {

// Noise: neighbours as far apart as they can be, where weights that are a little off show most.
std::vector<uint8_t> noise(Point size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(size_t(size.x) * size_t(size.y) * 4);
  for (auto& b : p) b = uint8_t(rng() & 0xFF);
  return p;
}

// The linear filter as the texture unit defines it, in floating point.
std::vector<uint8_t> reference(const std::vector<uint8_t>& src, Point from, Point to) {
  std::vector<uint8_t> out(size_t(to.x) * size_t(to.y) * 4);
  auto at = [&](int x, int y, int c) {
    x = std::clamp(x, 0, from.x - 1);
    y = std::clamp(y, 0, from.y - 1);
    return double(src[(size_t(y) * size_t(from.x) + size_t(x)) * 4 + size_t(c)]);
  };
  for (int y = 0; y < to.y; y++) {
    const double v = (y + 0.5) * from.y / to.y - 0.5;
    const int y0 = int(std::floor(v));
    const double fy = v - y0;
    for (int x = 0; x < to.x; x++) {
      const double u = (x + 0.5) * from.x / to.x - 0.5;
      const int x0 = int(std::floor(u));
      const double fx = u - x0;
      for (int c = 0; c < 4; c++) {
        const double top = at(x0, y0, c) * (1 - fx) + at(x0 + 1, y0, c) * fx;
        const double bottom = at(x0, y0 + 1, c) * (1 - fx) + at(x0 + 1, y0 + 1, c) * fx;
        out[(size_t(y) * size_t(to.x) + size_t(x)) * 4 + size_t(c)] = uint8_t(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
  }
  return out;
}

struct Sizes {
  const char* what;
  Point from, to;
};

const Sizes kSizes[] = {
    {"one to one", {7, 5}, {7, 5}},
    {"upscale", {5, 3}, {17, 11}},
    {"downscale as a session window does", {192, 108}, {128, 72}},
    {"odd sizes, one axis each way", {13, 7}, {29, 3}},
    {"a single source pixel", {1, 1}, {6, 5}},
    {"a single row to a block", {9, 1}, {4, 8}},
    {"a large downscale", {301, 203}, {37, 19}},
};

// The paths this processor has: the vector ones are checked against the plain one.
std::vector<LinearScaler::Path> paths() {
  std::vector<LinearScaler::Path> out;
  for (auto p : {LinearScaler::Path::Plain, LinearScaler::Path::SSE2, LinearScaler::Path::AVX2}) {
    if (LinearScaler::Has(p)) out.push_back(p);
  }
  return out;
}

const char* pathName(LinearScaler::Path p) {
  switch (p) {
    case LinearScaler::Path::Plain: return "plain";
    case LinearScaler::Path::SSE2: return "SSE2";
    case LinearScaler::Path::AVX2: return "AVX2";
  }
  return "?";
}

TEST(LinearScaler, MatchesTheFloatingPointFilterWithinALevel) {
  for (const Sizes& c : kSizes) {
    const auto src = noise(c.from, 7);
    const auto want = reference(src, c.from, c.to);
    for (auto path : paths()) {
      LinearScaler s;
      std::vector<uint8_t> got(want.size());
      const Rect all{{0, 0}, c.to};
      s.ScaleWith(path, src.data(), size_t(c.from.x) * 4, c.from, c.to, all, got.data(), size_t(c.to.x) * 4,
                  LinearScaler::Order::RGBA);
      int worst = 0;
      size_t worstAt = 0;
      for (size_t i = 0; i < want.size(); i++) {
        const int d = std::abs(int(got[i]) - int(want[i]));
        if (d > worst) {
          worst = d;
          worstAt = i;
        }
      }
      EXPECT_LE(worst, 1) << c.what << " (" << pathName(path) << "): byte " << worstAt << " is " << int(got[worstAt])
                          << ", not " << int(want[worstAt]);
      if (c.from == c.to) {
        EXPECT_EQ(got, src) << c.what << " (" << pathName(path) << "): one to one is a copy";
      }
    }
  }
}

// Every vector path gives the plain code's bytes, in both orders, for every width and a part
// that starts anywhere (the vector code takes four or eight pixels at a time and leaves the
// rest to the plain code), up and down.
TEST(LinearScaler, VectorAndPlainCodeAgree) {
  for (int w = 1; w <= 21; w++) {
    for (Point from : {Point{23, 9}, Point{7, 30}}) {
      for (auto order : {LinearScaler::Order::RGBA, LinearScaler::Order::BGRX}) {
        const Point to{w + 3, 13};
        const Rect part{{3, 1}, {w + 3, 13}};
        const auto src = noise(from, unsigned(w));
        std::vector<uint8_t> want(size_t(w) * 12 * 4);
        LinearScaler plain;
        plain.ScalePlain(src.data(), size_t(from.x) * 4, from, to, part, want.data(), size_t(w) * 4, order);
        for (auto path : paths()) {
          std::vector<uint8_t> got(want.size());
          LinearScaler s;
          s.ScaleWith(path, src.data(), size_t(from.x) * 4, from, to, part, got.data(), size_t(w) * 4, order);
          EXPECT_EQ(got, want) << pathName(path) << ", width " << w << " from " << from.x << "x" << from.y
                               << (order == LinearScaler::Order::BGRX ? " BGRX" : " RGBA");
        }
      }
    }
  }
}

// A part computed alone is that part of the whole, written where the caller points, rows at
// the caller's stride; nothing around it is touched. Parts reaching past the output are cut.
TEST(LinearScaler, APartIsThatPartOfTheWhole) {
  const Point from{61, 47}, to{40, 90};
  const auto src = noise(from, 3);
  LinearScaler s;
  std::vector<uint8_t> whole(size_t(to.x) * size_t(to.y) * 4);
  s.Scale(src.data(), size_t(from.x) * 4, from, to, {{0, 0}, to}, whole.data(), size_t(to.x) * 4,
          LinearScaler::Order::RGBA);
  const Rect parts[] = {{{3, 5}, {22, 40}}, {{0, 0}, {1, 1}}, {{39, 89}, {40, 90}}, {{30, 80}, {60, 200}}};
  for (const Rect& p : parts) {
    const Rect in{p.min, {std::min(p.max.x, to.x), std::min(p.max.y, to.y)}};
    const size_t stride = size_t(in.W()) * 4 + 12;  // rows with room between them
    std::vector<uint8_t> got(stride * size_t(in.H()) + 12, 0xAB);
    s.Scale(src.data(), size_t(from.x) * 4, from, to, p, got.data(), stride, LinearScaler::Order::RGBA);
    for (int y = 0; y < in.H(); y++) {
      const uint8_t* row = got.data() + size_t(y) * stride;
      const uint8_t* want = whole.data() + (size_t(in.min.y + y) * size_t(to.x) + size_t(in.min.x)) * 4;
      ASSERT_EQ(std::vector<uint8_t>(row, row + in.W() * 4), std::vector<uint8_t>(want, want + in.W() * 4))
          << "part at " << p.min.x << "," << p.min.y << ", row " << y;
      for (size_t k = size_t(in.W()) * 4; k < stride; k++) ASSERT_EQ(row[k], 0xAB) << "written past the part";
    }
  }
}

// BGRX: red and blue change places and the fourth byte is opaque whatever the source's alpha.
TEST(LinearScaler, BGRXSwapsRedAndBlueAndIsOpaque) {
  const Point from{6, 6}, to{9, 4};
  auto src = noise(from, 11);
  for (size_t i = 3; i < src.size(); i += 4) src[i] = uint8_t(i * 37);
  LinearScaler s;
  std::vector<uint8_t> rgba(size_t(to.x) * size_t(to.y) * 4), bgrx(rgba.size());
  s.Scale(src.data(), 24, from, to, {{0, 0}, to}, rgba.data(), size_t(to.x) * 4, LinearScaler::Order::RGBA);
  s.Scale(src.data(), 24, from, to, {{0, 0}, to}, bgrx.data(), size_t(to.x) * 4, LinearScaler::Order::BGRX);
  for (size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_EQ(bgrx[i], rgba[i + 2]);
    EXPECT_EQ(bgrx[i + 1], rgba[i + 1]);
    EXPECT_EQ(bgrx[i + 2], rgba[i]);
    EXPECT_EQ(bgrx[i + 3], 0xFF);
  }
}

// One scaler used for one pair of sizes, then another: its tables follow.
TEST(LinearScaler, ANewPairOfSizesTakesNewTables) {
  const auto src = noise({50, 40}, 5);
  LinearScaler s;
  std::vector<uint8_t> first(20 * 10 * 4), second(33 * 27 * 4);
  s.Scale(src.data(), 200, {50, 40}, {20, 10}, {{0, 0}, {20, 10}}, first.data(), 80, LinearScaler::Order::RGBA);
  s.Scale(src.data(), 200, {50, 40}, {33, 27}, {{0, 0}, {33, 27}}, second.data(), 33 * 4, LinearScaler::Order::RGBA);
  const auto want = reference(src, {50, 40}, {33, 27});
  for (size_t i = 0; i < want.size(); i++) ASSERT_LE(std::abs(int(second[i]) - int(want[i])), 1) << i;
}

}  // namespace
}  // namespace qm::ui
