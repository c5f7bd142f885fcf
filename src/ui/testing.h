// Shared by the ui tests: frames laid out without a display (an ImGui context with its own atlas
// and no renderer), so layout, sizes, texts, fonts and colour slots are checked without pixels.
#pragma once

#include <deque>
#include <mutex>

#include "ui/frame.h"
#include "ui/layout.h"

namespace qm::ui::testing {

class Headless {
 public:
  explicit Headless(float scale = 1) : scale_(scale) {}

  // Lays `w` out over a window of `size` pixels and gives the frame's layout tree. Frames are
  // repeated (up to a few) while the atlas lacks a size or character the frame asked for, so
  // the result is what a settled window shows.
  const Tree& Run(Point size, const Widget& w, std::deque<InputEvent> input = {}) {
    for (int i = 0; i < 4; i++) {
      std::lock_guard<std::mutex> lk(Frame::Lock());
      bool more = false;
      Ctx root = frame_.Begin(size, scale_, now_, input, &more);
      last_ = w(root);
      frame_.End();
      if (!frame_.FontsWanted()) break;
    }
    return frame_.LastTree();
  }
  Dims last() const { return last_; }
  Frame& frame() { return frame_; }
  void SetNow(TimePoint t) { now_ = t; }

 private:
  float scale_;
  TimePoint now_{std::chrono::seconds(1000)};
  Frame frame_;
  Dims last_;
};

}  // namespace qm::ui::testing
