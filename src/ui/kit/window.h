// The window toolkit's platform glue: one UI thread (the process's main thread) owns GLFW and
// every window; each window is driven by a task of its own, which waits for the window's events
// and draws its frames. Nothing is drawn between events: a frame comes when input arrives, when
// the window's size or scale changes, or when a redraw was asked for (also at a set time).
//
// A frame holds the toolkit's one process-wide lock (ToolkitLock, frame.h) from the Frame event
// that starts it to its Present: the frames of all windows take turns. So a frame must not wait
// for another window. Opening a window inside a frame fails at once (the new window would take
// the same lock on the same thread); work that does, such as a picker, runs off the frame
// (OffFrame, off_frame.h) and hands its answer to a later frame.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "ui/kit/layout.h"

namespace qm::ui {

// Runs `run` on a task of its own and the toolkit's main loop on the calling thread, which must
// be the process's main thread. When `run` returns, the process ends with status 0, as a
// program returning from main does. Never returns.
[[noreturn]] void Main(std::function<void()> run);
// The same, where `noToolkit` says why the toolkit could not start (no display) before the
// process ends with status 1; `run` is not run then.
[[noreturn]] void Main(std::function<void()> run, std::function<void(const std::string& why)> noToolkit);

// The same loop for as long as `run` runs; then it returns (tests, where the process goes on).
// Either way, windows other tasks still show when `run` returns are asked to close, and the
// loop serves them until their tasks have torn them down.
void RunToolkit(std::function<void()> run);
// RunToolkit where the toolkit may not start (no display): false, with `run` not run, then.
bool TryRunToolkit(std::function<void()> run);

// Asks every window still open to close, as its close button does, and opens no window any
// more until the loop ends: the program is ending. Their tasks see Destroy.
void CloseAllWindows();

// Whether the toolkit's loop is running (window tasks can open windows).
bool ToolkitRunning();

// The X display the toolkit's windows are on (while it runs).
std::string ToolkitDisplay();

// Tests: windows opened from now on get their OpenGL contexts from GLFW (`true`) or, where the
// server lets it, from the kit's own code (`false`, the default).
void ContextsByGlfw(bool yes);
// Whether a window's context is the kit's own (rather than GLFW's).
class Window;
bool HasOwnContext(Window& w);

struct WindowOptions {
  std::string title;
  float widthDp = 800, heightDp = 600;
  float minWidthDp = 0, minHeightDp = 0;
  // The window's own close control only asks: the next frame's CloseAsked() tells the task,
  // and the window stays until the task calls Close() (a window that must finish a step first).
  bool holdClose = false;
  // Test seams: a fixed density instead of the monitor's content scale (0: the monitor's), and
  // a clock for the frames' times.
  float scale = 0;
  const Clock* clock = nullptr;
};

class WindowImpl;
class FrameEvent;
class Image;

// A window as its task sees it. Made by Open on the window's task; the task then takes its
// events with NextEvent until Destroyed. Invalidate, InvalidateAt and Close may be called from
// any task.
class Window {
 public:
  enum class EventKind { Frame, Destroy };

  // Asks the UI thread for the window and waits until it exists. The window's drawing state is
  // bound to the calling thread, which must be the one that takes its events. Fails at once when
  // the calling thread is inside a frame (of a window, or a headless one).
  static Result<std::unique_ptr<Window>> Open(const WindowOptions& opts);
  ~Window();  // destroys the window if it is still open and waits until it is gone
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Waits for the next event. After a Destroy event the window is gone and every later call
  // gives Destroy again.
  EventKind NextEvent();
  // The frame of the last Frame event: lay out with its context, then Present.
  FrameEvent& Frame();

  void Invalidate();
  void InvalidateAt(TimePoint t);
  // Asks for the window to close, as the user's close button does.
  void Close();
  // Switches between full screen (the primary monitor's whole screen) and the window's own size;
  // the frames that follow tell the mode.
  void SetFullscreen(bool on);
  // Asks for the keyboard focus.
  void Focus();

  // A function that asks for a redraw; safe to call from any task for as long as the process
  // lives (after the window is gone it does nothing).
  std::function<void()> Redrawer() const;

  // The window's native X11 handle (0 when gone).
  unsigned long NativeHandle() const;

  WindowImpl& impl() { return *impl_; }

 private:
  explicit Window(std::shared_ptr<WindowImpl> impl);
  std::shared_ptr<WindowImpl> impl_;
};

// One frame: its layout context, what it drew, and presenting it.
class FrameEvent {
 public:
  // The layout context of the whole window for this frame (constraints = the window's size).
  const Ctx& Context() const { return ctx_; }
  Point Size() const { return size_; }
  float Scale() const { return scale_; }
  TimePoint Now() const { return now_; }
  // The window's state as of the frame: it has the keyboard focus; it is in full-screen mode.
  bool Focused() const { return focused_; }
  bool Fullscreen() const { return fullscreen_; }
  // The user asked the window to close since the last frame (windows opened with holdClose).
  bool CloseAsked() const { return closeAsked_; }
  // Ends the frame: draws what the layout recorded and shows it.
  void Present();
  // The layout tree of the last presented frame.
  const Tree& LastTree() const;
  // The pixels of the last presented frame, RGBA rows from the top (only while capturing).
  void SetCapture(bool on) { capture_ = on; }
  const std::vector<uint8_t>& Pixels() const { return pixels_; }
  // After Present: the frame asked for no other (no input left, no redraw asked, no font
  // missing), so it is what the window keeps showing.
  bool Settled() const { return settled_; }
  // After Present: the pixels of images that the frame uploaded into textures.
  uint64_t Uploaded() const { return uploaded_; }
  // Before Present: only `area` changed since the frame shown before (window pixels; an empty
  // area: nothing did). The window then redraws and shows that part alone, keeping the rest as
  // shown, where it can (an unchanged size, no expose since, a way to show part of a frame);
  // otherwise, and without this call, the whole window is drawn.
  void LimitDamage(Rect area) {
    limited_ = true;
    damage_ = area;
  }
  // After Present: the window pixels the frame drew and showed (0 when it showed nothing new).
  uint64_t Redrawn() const { return redrawn_; }
  // Before Present, beside LimitDamage: `part` of the window changed too, a part of `img` drawn
  // scaled to fill `to` (window pixels; `part` lies within `to`), as a remote screen's picture
  // is. On a software renderer, where a draw of a large picture costs far more than scaling it
  // on the processor, a frame that keeps to its damage puts that part straight into the window
  // from the image, past OpenGL; otherwise, or where the damage reaches into `to`, the part
  // joins the damage and the frame draws it.
  void PutScaled(std::shared_ptr<Image> img, Rect to, Rect part) {
    put_.img = std::move(img);
    put_.to = to;
    put_.part = part;
  }
  // After Present: the window pixels put straight from an image (0 when none were).
  uint64_t PutDirect() const { return putDirect_; }

 private:
  friend class WindowImpl;
  Ctx ctx_;
  Point size_;
  float scale_ = 1;
  TimePoint now_{};
  bool capture_ = false;
  bool settled_ = false;
  bool focused_ = false, fullscreen_ = false;
  bool closeAsked_ = false;
  uint64_t uploaded_ = 0;
  bool limited_ = false;
  Rect damage_;
  uint64_t redrawn_ = 0;
  struct PutRequest {
    std::shared_ptr<Image> img;  // none: nothing to put
    Rect to, part;
  };
  PutRequest put_;
  uint64_t putDirect_ = 0;
  std::vector<uint8_t> pixels_;
  WindowImpl* owner_ = nullptr;
};

// Writes RGBA pixels (rows from the top) as a PNG; false when it cannot be written.
bool WritePNG(const std::string& path, const std::vector<uint8_t>& rgba, Point size);

}  // namespace qm::ui
