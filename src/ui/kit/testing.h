// Shared by the ui tests: frames laid out without a display (an ImGui context with its own atlas
// and no renderer), so layout, sizes, texts, fonts and colour slots are checked without pixels.
#pragma once

#include <deque>
#include <mutex>
#include <string_view>

#include "ui/kit/frame.h"
#include "ui/kit/layout.h"

namespace qm::ui::testing {

// A key going down or up (GLFW's key code), and a typed character, as the window hands them on.
inline InputEvent KeyEvent(int code, bool down) {
  InputEvent e{InputEvent::Key};
  e.code = code;
  e.down = down;
  return e;
}
// The same with the modifier bits (GLFW's) that the key came with.
inline InputEvent ModKeyEvent(int code, bool down, int mods) {
  InputEvent e = KeyEvent(code, down);
  e.mods = mods;
  return e;
}
inline InputEvent CharEvent(char32_t cp) {
  InputEvent e{InputEvent::Char};
  e.cp = uint32_t(cp);
  return e;
}

// A key pressed and let go (with the modifier bits, GLFW's, held meanwhile).
inline std::deque<InputEvent> KeyPress(int code, int mods = 0) { return {ModKeyEvent(code, true, mods), ModKeyEvent(code, false, mods)}; }
// Text typed, one character after another.
inline std::deque<InputEvent> Typed(std::u32string_view text) {
  std::deque<InputEvent> out;
  for (char32_t c : text) out.push_back(CharEvent(c));
  return out;
}
// A press and release of the left button in the middle of `r`, as a person's click.
inline std::deque<InputEvent> ClickAt(Rect r) {
  float x = float(r.min.x + r.max.x) / 2, y = float(r.min.y + r.max.y) / 2;
  InputEvent move{InputEvent::MouseMove, x, y};
  InputEvent down{InputEvent::MouseButton};
  down.down = true;
  InputEvent up{InputEvent::MouseButton};
  return {move, down, up};
}

class Headless {
 public:
  explicit Headless(float scale = 1) : scale_(scale) {}

  // Lays `w` out over a window of `size` pixels and gives the frame's layout tree. Frames are
  // repeated (up to a few) while one asks for another (input left over, a redraw, a size or
  // character the atlas lacks), so the result is what a settled window shows.
  // Input that one frame could not take waits for the next Run, as in a window.
  const Tree& Run(Point size, const Widget& w, std::deque<InputEvent> input = {}) {
    pending_.insert(pending_.end(), input.begin(), input.end());
    for (int i = 0; i < 8; i++) {
      std::lock_guard<ToolkitLock> lk(Frame::Lock());
      bool more = false;
      Ctx root = frame_.Begin(size, scale_, now_, pending_, &more);
      last_ = w(root);
      frame_.End();
      if (!frame_.FontsWanted() && !frame_.RedrawNow() && pending_.empty()) break;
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
  std::deque<InputEvent> pending_;
};

}  // namespace qm::ui::testing
