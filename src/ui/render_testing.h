// Shared by the ui tests that render real windows under Xvfb: a still clock, a window drawn
// until its frame settles and read back, and the pixel checks on what was read.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ui/window.h"

namespace qm::ui::testing {

// A fixed clock for renders: the same picture every run.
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
  // The pixel in the middle of a node's rectangle.
  Color mid(const Node& n) const { return at((n.rect.min.x + n.rect.max.x) / 2, (n.rect.min.y + n.rect.max.y) / 2); }
};

inline bool Near(Color a, Color b, int tol = 2) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}
inline std::string Hex(Color c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// Draws `w` in a window of `dp` at `scale` with the still clock until a frame settles, and
// reads that frame back (empty pixels when none settled within a few frames).
inline Shot Render(Point dp, float scale, const std::function<Dims(const Ctx&)>& w) {
  Shot shot;
  RunToolkit([&] {
    WindowOptions o;
    o.title = "render";
    o.widthDp = float(dp.x);
    o.heightDp = float(dp.y);
    o.scale = scale;
    o.clock = &kStill;
    auto win = Window::Open(o);
    if (!win.ok()) return;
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

// Where the renders are kept for a person to look at (the build tree's ui-renders/).
inline std::string RenderPath(const std::string& name) {
  std::string dir = QM_RENDERS_DIR;
  std::filesystem::create_directories(dir);
  return dir + "/" + name + ".png";
}

}  // namespace qm::ui::testing
