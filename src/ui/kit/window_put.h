// Pixels put straight into an X window, past OpenGL: an image of the window's size in memory
// shared with the X server (a plain one where the server has no MIT-SHM), which the caller fills
// in part and then puts, on the connection the window's OpenGL context draws on, so that the
// server keeps the two in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/kit/layout_tree.h"

namespace qm::ui {

class WindowPut {
 public:
  // `display` is the Xlib display (Display*) the window is on.
  WindowPut(void* display, unsigned long window);
  ~WindowPut();
  WindowPut(const WindowPut&) = delete;
  WindowPut& operator=(const WindowPut&) = delete;

  // Whether the window takes pixels this writes: 32 bits each, red, green and blue in the low
  // three bytes from the top (24-bit true colour on a little-endian server).
  bool Usable() const { return usable_; }
  // Whether the image lies in shared memory (else each put sends its pixels).
  bool Shared() const;
  // The image for a window of `size`, once the server is done with the last put: BGRX rows
  // Stride() bytes apart. nullptr when none can be made.
  uint8_t* Pixels(Point size);
  size_t Stride() const;
  // Puts the image's rectangle `r` (clipped to it) at the same place in the window.
  void Put(Rect r);

 private:
  struct X;
  std::unique_ptr<X> x_;
  bool usable_ = false;
};

}  // namespace qm::ui
