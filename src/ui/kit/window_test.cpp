// Windows on an Xvfb without a window manager: the keyboard focus through a change of mode.
#include "ui/kit/window.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/xvfb_suite.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>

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

TEST_F(Windows, FullScreenAndBackKeepTheKeyboardFocus) {
  RunToolkit([&] {
    WindowOptions o;
    o.title = "focus";
    o.widthDp = 400;
    o.heightDp = 300;
    o.scale = 1;
    auto opened = Window::Open(o);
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

}  // namespace
}  // namespace qm::ui
