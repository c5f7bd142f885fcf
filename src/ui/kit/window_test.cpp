// Windows on an Xvfb without a window manager: the keyboard focus through a change of mode, and
// frames that redraw only the part of the window that changed.
#include "ui/kit/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "support/eventually.h"
#include "support/xvfb_suite.h"
#include "ui/kit/frame.h"
#include "ui/kit/widgets.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

class Windows : public test::XvfbSuite {};

// The window that has the keyboard focus, as the X server says.
unsigned long focusWindow(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  ::Window w = 0;
  int revert = 0;
  XGetInputFocus(d, &w, &revert);
  XCloseDisplay(d);
  return w;
}

// Frames until `done` holds for one (or 10 s pass); false on time-out or when the window went.
bool framesUntil(Window& w, const std::function<bool(FrameEvent&)>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    w.InvalidateAt(SteadyClock::now() + 50ms);
    if (w.NextEvent() != Window::EventKind::Frame) return false;
    FrameEvent& fe = w.Frame();
    fe.Present();
    if (done(fe)) return true;
  }
  return false;
}

// A 400x300 window at scale 1, as the window tests below open it.
Result<std::unique_ptr<Window>> openPlain(const std::string& title) {
  WindowOptions o;
  o.title = title;
  o.widthDp = 400;
  o.heightDp = 300;
  o.scale = 1;
  return Window::Open(o);
}

TEST_F(Windows, FullScreenAndBackKeepTheKeyboardFocus) {
  RunToolkit([&] {
    auto opened = openPlain("focus");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    w.Focus();
    ASSERT_TRUE(framesUntil(w, [](FrameEvent& fe) { return fe.Focused(); }));
    const unsigned long handle = w.NativeHandle();
    EXPECT_EQ(focusWindow(display()), handle);

    w.SetFullscreen(true);
    ASSERT_TRUE(framesUntil(w, [](FrameEvent& fe) { return fe.Fullscreen() && fe.Size().x == 1920; }));
    EXPECT_TRUE(framesUntil(w, [&](FrameEvent& fe) { return fe.Focused() && focusWindow(display()) == handle; }))
        << "full screen: the focus is on " << focusWindow(display()) << ", not on the window " << handle;

    w.SetFullscreen(false);
    ASSERT_TRUE(framesUntil(w, [](FrameEvent& fe) { return !fe.Fullscreen() && fe.Size().x == 400; }));
    EXPECT_TRUE(framesUntil(w, [&](FrameEvent& fe) { return fe.Focused() && focusWindow(display()) == handle; }))
        << "windowed again: the focus is on " << focusWindow(display()) << ", not on the window " << handle;
  });
}

// One pixel of a window as the X server shows it, 0xRRGGBB.
uint32_t shownPixel(const std::string& display, unsigned long window, int x, int y) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0xFFFFFFFF;
  uint32_t px = 0xFFFFFFFF;
  if (XImage* img = XGetImage(d, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
    px = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return px;
}

// A frame of the whole window in one colour, limited to `damage` when given; what it redrew.
uint64_t paint(Window& w, uint32_t rgbColour, std::optional<Rect> damage) {
  w.Invalidate();
  if (w.NextEvent() != Window::EventKind::Frame) return ~uint64_t(0);
  FrameEvent& fe = w.Frame();
  fillRounded(fe.Context(), fe.Size(), rgb(rgbColour), 0);
  if (damage) fe.LimitDamage(*damage);
  fe.Present();
  return fe.Redrawn();
}

TEST_F(Windows, ALimitedFrameRedrawsAndShowsOnlyItsDamage) {
  RunToolkit([&] {
    auto opened = openPlain("damage");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    const unsigned long h = w.NativeHandle();
    const std::string d = display();
    // Until the window has shown two whole frames at its size (the second drawn after the first
    // was shown), a limit is not kept to.
    EXPECT_EQ(paint(w, 0xFF0000, Rect{{0, 0}, {10, 10}}), 400u * 300u);
    EXPECT_EQ(paint(w, 0xFF0000, Rect{{0, 0}, {10, 10}}), 400u * 300u);
    ASSERT_TRUE(test::Eventually([&] { return shownPixel(d, h, 200, 150) == 0xFF0000; }));

    // Blue everywhere in the layout, but only a 100x50 part said to have changed: only that
    // part turns blue on the screen.
    EXPECT_EQ(paint(w, 0x0000FF, Rect{{20, 30}, {120, 80}}), 100u * 50u);
    EXPECT_TRUE(test::Eventually([&] { return shownPixel(d, h, 21, 31) == 0x0000FF; }));
    EXPECT_EQ(shownPixel(d, h, 119, 79), 0x0000FFu);
    for (auto [x, y] : {std::pair{19, 31}, {120, 50}, {60, 29}, {60, 80}, {300, 200}}) {
      EXPECT_EQ(shownPixel(d, h, x, y), 0xFF0000u) << x << "," << y;
    }
    // Nothing changed: nothing is drawn; a limit beyond the window is cut to it.
    EXPECT_EQ(paint(w, 0x00FF00, Rect{}), 0u);
    EXPECT_EQ(shownPixel(d, h, 200, 150), 0xFF0000u);
    EXPECT_EQ(paint(w, 0x00FF00, Rect{{350, 250}, {900, 900}}), 50u * 50u);
    EXPECT_TRUE(test::Eventually([&] { return shownPixel(d, h, 399, 299) == 0x00FF00; }));
    EXPECT_EQ(shownPixel(d, h, 349, 249), 0xFF0000u);

    // An expose (here: the server told to repaint the window) draws the whole window again.
    ::Display* x = XOpenDisplay(d.c_str());
    ASSERT_NE(x, nullptr);
    XClearArea(x, h, 0, 0, 0, 0, True);
    XFlush(x);
    XCloseDisplay(x);
    EXPECT_TRUE(test::Eventually([&] { return paint(w, 0x00FF00, Rect{}) == 400u * 300u; }));
    EXPECT_TRUE(test::Eventually([&] { return shownPixel(d, h, 200, 150) == 0x00FF00; }));
    // And so does a frame without a limit.
    EXPECT_EQ(paint(w, 0x00FF00, std::nullopt), 400u * 300u);

    // A change of size after limited frames: the frames at the new size are whole until the
    // window shows the new frame in place, corner to corner.
    EXPECT_EQ(paint(w, 0x00FF00, Rect{{0, 0}, {10, 10}}), 100u);
    x = XOpenDisplay(d.c_str());
    ASSERT_NE(x, nullptr);
    XResizeWindow(x, h, 300, 200);
    XFlush(x);
    XCloseDisplay(x);
    std::vector<uint64_t> redrawn;
    for (int i = 0; i < 200 && (redrawn.empty() || redrawn.back() != 100u); i++) {
      const uint64_t r = paint(w, 0xFFFF00, Rect{{0, 0}, {10, 10}});
      if (w.Frame().Size() == Point{300, 200}) redrawn.push_back(r);
    }
    EXPECT_EQ(redrawn, (std::vector<uint64_t>{300u * 200u, 300u * 200u, 100u}));
    for (const auto& at : {std::pair{1, 1}, {298, 1}, {1, 198}, {298, 198}, {150, 100}}) {
      const int px = at.first, py = at.second;  // names, not bindings: clang 14 cannot capture those
      EXPECT_TRUE(test::Eventually([&] { return shownPixel(d, h, px, py) == 0xFFFF00; }))
          << px << "," << py << ": " << std::hex << shownPixel(d, h, px, py);
    }
  });
}

}  // namespace
}  // namespace qm::ui
