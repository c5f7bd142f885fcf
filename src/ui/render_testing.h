// Shared by the render tests: real windows under Xvfb, drawn by OpenGL (Mesa's software
// renderer) and read back at a fixed clock, in both themes at both densities, kept as PNGs under
// the build tree (ui-renders/) for a person to look at.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/xvfb_suite.h"
#include "ui/window.h"

namespace qm::ui {

inline std::string rendersDir() {
  std::string dir = QM_RENDERS_DIR;
  std::filesystem::create_directories(dir);
  return dir;
}

// A fixed clock for the renders: the same picture every run.
class StillClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::seconds(100000)); }
  WallTime WallNow() const override { return WallTime(std::chrono::seconds(1760000000)); }
};
inline const StillClock kStill;

struct Shot {
  Point size;
  std::vector<uint8_t> pixels;
  Tree tree;
  Color at(int x, int y) const {
    size_t i = (size_t(y) * size_t(size.x) + size_t(x)) * 4;
    return Color{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
};

inline bool near(Color a, Color b, int tol = 2) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
inline std::string hex(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// Draws `w` in a window of `dp` at `scale` until the frame settles, and reads it back.
inline Shot render(Point dp, float scale, const std::function<Dims(const Ctx&)>& w) {
  Shot shot;
  RunToolkit([&] {
    WindowOptions o;
    o.title = "render";
    o.widthDp = float(dp.x);
    o.heightDp = float(dp.y);
    o.scale = scale;
    o.clock = &kStill;
    auto win = Window::Open(o);
    ASSERT_TRUE(win.ok()) << win.error().Message();
    for (int i = 0; i < 20; i++) {
      if ((*win)->NextEvent() != Window::EventKind::Frame) break;
      FrameEvent& fe = (*win)->Frame();
      w(fe.Context());
      fe.SetCapture(true);
      fe.Present();
      if (fe.Settled()) {
        shot.size = fe.Size();
        shot.pixels = fe.Pixels();
        shot.tree = fe.LastTree();
        break;
      }
    }
  });
  return shot;
}

class RenderSuite : public test::XvfbSuite, public ::testing::WithParamInterface<std::tuple<float, bool>> {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    SetDark(dark());
  }
  void TearDown() override { SetDark(false); }
  float scale() const { return std::get<0>(GetParam()); }
  bool dark() const { return std::get<1>(GetParam()); }
  std::string name(const std::string& what) const {
    return rendersDir() + "/" + what + (dark() ? "-dark" : "-light") + (scale() == 1.0f ? "-1.0" : "-1.5") + ".png";
  }
  int dp(float v) const { return int(std::lround(v * scale())); }
};

}  // namespace qm::ui
