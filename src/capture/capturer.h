// The capturer: copies one display's pixels, with the mouse pointer drawn in, into a frame
// buffer of its own. It prefers desktop duplication, which copies only when the image changed,
// and falls back to copying the screen area (the "GDI" method) when duplication cannot be set
// up (trying again after 3 s) or a frame fails (trying again after 250 ms).
//
// Single-threaded by contract: a Capturer, and the desktop that the host's desktop hook sets,
// belong to the one thread that made it; make it, capture, and close it on that thread.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "capture/display.h"
#include "capture/frame.h"

namespace qm::platform {
class Screen;
class Graphics;
}  // namespace qm::platform

namespace qm::capture {

// What a capturer uses of the system; empty fields are the X server in $DISPLAY and real time.
struct Backend {
  platform::Screen* screen = nullptr;
  platform::Graphics* graphics = nullptr;
  const Clock* clock = nullptr;
};

class Capturer {
 public:
  Capturer(Capturer&&) noexcept;
  Capturer& operator=(Capturer&&) noexcept;
  ~Capturer();  // closes

  // The display's pixels: the capturer's own buffer, valid until the next Capture or Close.
  Result<Frame> Capture(const Display& d);
  // How the last successful capture was made: "desktop duplication" or "GDI" (empty before).
  const std::string& Method() const;
  // Why duplication was last given up (empty when it never was).
  const std::string& DupWhy() const;
  // Releases everything; safe on a capturer that is partly or wholly closed.
  void Close();

  struct State;

 private:
  friend Result<Capturer> New(const Backend& backend);
  explicit Capturer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Opens the screen: "capture: cannot open the screen" or "capture: cannot create a drawing
// surface" when it cannot.
Result<Capturer> New();
Result<Capturer> New(const Backend& backend);

}  // namespace qm::capture
