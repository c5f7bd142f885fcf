// Shared by the ui tests that render real windows under Xvfb: where the PNGs go, a fixed clock,
// a frame read back, colour checks, and the suite of both themes at both densities.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "support/xvfb_suite.h"
#include "ui/kit/layout_tree.h"
#include "ui/kit/window.h"

namespace qm::ui::testing {

// The folder of the renders in the build tree, for a person to look at.
inline std::string RendersDir() {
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

// One presented frame as read back: its pixels (RGBA rows from the top) and layout tree.
struct Shot {
  Point size;
  std::vector<uint8_t> pixels;
  Tree tree;
  Color at(int x, int y) const {
    size_t i = (size_t(y) * size_t(size.x) + size_t(x)) * 4;
    return Color{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
  // The pixel in the middle of a node's rectangle.
  Color mid(const Node& n) const { return at((n.rect.min.x + n.rect.max.x) / 2, (n.rect.min.y + n.rect.max.y) / 2); }
  void take(FrameEvent& fe) {
    size = fe.Size();
    pixels = fe.Pixels();
    tree = fe.LastTree();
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
        shot.take(fe);
        break;
      }
    }
  });
  return shot;
}

// What a render sets in a window's seams (each window's seams have these members): the
// density, the fixed clock, each frame's pixels kept, and the size in dp (0: the window's own).
template <class Seams>
void SetRenderSeams(Seams& seams, Point dp, float scale) {
  seams.scale = scale;
  seams.clock = &kStill;
  seams.capture = true;
  seams.widthDp = float(dp.x);
  seams.heightDp = float(dp.y);
}

// A window's look at each presented frame that takes its shot into `shot`: after the first
// frame `act` (when given) runs on the window's record `W` and a frame is asked for; the shot is
// the first settled frame after that. With `ready`, it is the first settled frame begun once
// `ready` held on a settled frame (a step may end while a frame is drawn). `close` then ends
// the window. `shot` outlives the window's loop.
template <class W>
std::function<void(W&, FrameEvent&)> ShotAfter(Shot& shot, std::function<void(W&)> act, std::function<bool(W&)> ready,
                                               std::function<void(W&)> close) {
  struct Steps {
    bool acted = false, ready = false;
  };
  auto st = std::make_shared<Steps>();
  return [&shot, st, act = std::move(act), ready = std::move(ready), close = std::move(close)](W& w, FrameEvent& fe) {
    if (!st->acted) {
      st->acted = true;
      if (act) act(w);
      w.redraw();
      return;
    }
    if (!fe.Settled()) return;
    if (ready && !st->ready) {
      st->ready = ready(w);
      w.redraw();
      return;
    }
    shot.take(fe);
    close(w);
  };
}

// Parameterised by density and theme: the palette is set for the test, the PNG named after both.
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
    return RendersDir() + "/" + what + (dark() ? "-dark" : "-light") + (scale() == 1.0f ? "-1.0" : "-1.5") + ".png";
  }
  int dp(float v) const { return int(std::lround(v * scale())); }
};

inline auto ThemesAndScales() {
  return ::testing::Combine(::testing::Values(1.0f, 1.5f), ::testing::Values(false, true));
}
inline std::string ThemeAndScaleName(const ::testing::TestParamInfo<std::tuple<float, bool>>& info) {
  return std::string(std::get<0>(info.param) == 1.0f ? "Scale1" : "Scale1_5") + (std::get<1>(info.param) ? "Dark" : "Light");
}

}  // namespace qm::ui::testing
