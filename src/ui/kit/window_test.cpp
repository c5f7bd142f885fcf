// Windows on an Xvfb without a window manager: the keyboard focus through a change of mode, and
// frames that redraw only the part of the window that changed.
#include "ui/kit/window.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "base/signal.h"
#include "support/eventually.h"
#include "support/xserver.h"
#include "support/xvfb_suite.h"
#include "ui/kit/frame.h"
#include "ui/kit/image.h"
#include "ui/kit/scale.h"
#include "ui/kit/testing.h"
#include "ui/kit/widgets.h"
#include "ui/kit/x_error_trap.h"

// X11 last: its macros clash with ordinary C++ names.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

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

// A frame holds the toolkit's lock: a window opened inside one (a window's or a headless one)
// would take it again on the same thread, so it fails at once; once the frame is presented, the
// same thread opens windows again.
TEST_F(Windows, OpeningAWindowInsideAFrameFailsAtOnce) {
  RunToolkit([&] {
    auto opened = openPlain("frame");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    ASSERT_EQ(w.NextEvent(), Window::EventKind::Frame);
    const auto start = std::chrono::steady_clock::now();
    auto inside = openPlain("inside");
    w.Frame().Present();
    ASSERT_FALSE(inside.ok());
    EXPECT_NE(inside.error().Message().find("inside a frame"), std::string::npos) << inside.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    testing::Headless h;
    std::optional<Error> headless;
    h.Run({100, 100}, [&](const Ctx& c) {
      auto r = openPlain("headless");
      headless = r.ok() ? Error() : r.error();
      return Dims{c.cs.min, 0};
    });
    ASSERT_TRUE(headless.has_value());
    EXPECT_TRUE(*headless);

    auto after = openPlain("after");
    ASSERT_TRUE(after.ok()) << after.error().Message();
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

void limitedFrames(const std::string& d, bool ownContext) {
  RunToolkit([&] {
    auto opened = openPlain("damage");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    EXPECT_EQ(HasOwnContext(w), ownContext);
    const unsigned long h = w.NativeHandle();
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
    // At least two (the server's expose of the resized window, when it comes after the first,
    // asks for one more), and no limited frame before them.
    ASSERT_GE(redrawn.size(), 3u);
    EXPECT_LE(redrawn.size(), 4u);
    EXPECT_EQ(redrawn.back(), 100u);
    for (size_t i = 0; i + 1 < redrawn.size(); i++) EXPECT_EQ(redrawn[i], 300u * 200u) << i;
    for (const auto& at : {std::pair{1, 1}, {298, 1}, {1, 198}, {298, 198}, {150, 100}}) {
      const int px = at.first, py = at.second;  // names, not bindings: clang 14 cannot capture those
      EXPECT_TRUE(test::Eventually([&] { return shownPixel(d, h, px, py) == 0xFFFF00; }))
          << px << "," << py << ": " << std::hex << shownPixel(d, h, px, py);
    }
  });
}

// With the kit's own OpenGL context and with GLFW's (where the server refuses the kit's).
TEST_F(Windows, ALimitedFrameRedrawsAndShowsOnlyItsDamage) {
  for (bool byGlfw : {false, true}) {
    SCOPED_TRACE(byGlfw ? "GLFW's context" : "the kit's own context");
    ContextsByGlfw(byGlfw);
    limitedFrames(display(), !byGlfw);
  }
  ContextsByGlfw(false);
}

// An event that lies in Xlib's queue with nothing left on the connection to read (another
// thread's round trip took it off, outside any drawing the toolkit knows of) is still handled:
// here a change of size put back into the queue, which no later traffic announces.
TEST_F(Windows, AnEventLeftInXlibsQueueIsHandledWithinASecond) {
  RunToolkit([&] {
    auto opened = openPlain("queued");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    for (int i = 0; i < 3; i++) paint(w, 0x202020, std::nullopt);
    std::this_thread::sleep_for(200ms);  // the map, the focus and the exposes handled
    ASSERT_EQ(w.Frame().Size(), (Point{400, 300}));
    ::Display* x = glfwGetX11Display();
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.display = x;
    e.xconfigure.event = e.xconfigure.window = w.NativeHandle();
    e.xconfigure.width = 320;
    e.xconfigure.height = 240;
    XPutBackEvent(x, &e);
    const auto start = std::chrono::steady_clock::now();
    // A frame comes once the size is known; the guard ends the wait for one that never would.
    Signal done;
    std::thread guard([&w, done] {
      if (!done.WaitFor(3s)) w.Invalidate();
    });
    Point size;
    std::chrono::milliseconds took{0};
    do {
      if (w.NextEvent() != Window::EventKind::Frame) break;  // (the guard must be joined)
      took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      size = w.Frame().Size();
      w.Frame().Present();
    } while (size != Point{320, 240} && took < 2500ms);
    done.Close();
    guard.join();
    EXPECT_EQ(size, (Point{320, 240}));
    EXPECT_LT(took, 2000ms);  // a second of waiting at most, and a loaded machine's delay
  });
}

// The processor time a thread of this process has used so far, in nanoseconds.
int64_t cpuOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t ns = -1;
  in >> ns;
  return ns;
}

bool pinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

// The UI thread waits for X events on the connection that the windows' tasks draw through. The
// reply that one of them waits for makes the connection readable before that thread has read it;
// a wait that returned at once for it would spin for as long as the other thread takes to run,
// here a thread that a busy one keeps off its processor.
TEST_F(Windows, TheUiThreadDoesNotSpinWhileAnotherThreadIsSlowToReadItsReply) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  const pid_t uiThread = gettid();  // RunToolkit's loop runs on the calling thread
  ASSERT_TRUE(pinTo(cpus[1]));
  RunToolkit([&] {
    auto opened = openPlain("spin");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    for (int i = 0; i < 3; i++) paint(w, 0x202020, std::nullopt);
    std::this_thread::sleep_for(200ms);  // the map, the focus and the exposes handled
    ::Display* x = glfwGetX11Display();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
      pinTo(cpus[0]);
      while (!stop.load()) {
      }
    });
    const int64_t before = cpuOf(uiThread);
    const auto start = std::chrono::steady_clock::now();
    std::thread slow([&] {
      pinTo(cpus[0]);
      sched_param none{};
      sched_setscheduler(0, SCHED_IDLE, &none);  // runs only where nothing else wants to
      while (std::chrono::steady_clock::now() - start < 300ms) XSync(x, False);
    });
    slow.join();
    stop.store(true);
    busy.join();
    const double spent = double(cpuOf(uiThread) - before) / 1e9;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(spent, took * 0.1) << "the UI thread used " << spent * 1000 << " ms of " << took * 1000 << " ms";
    paint(w, 0x303030, std::nullopt);  // and the window goes on
    EXPECT_EQ(w.Frame().Redrawn(), 400u * 300u);
  });
  sched_setaffinity(0, sizeof allowed, &allowed);
}

// The whole of a window as the X server shows it, 0xRRGGBB per pixel, rows from the top.
std::vector<uint32_t> shownWindow(const std::string& display, unsigned long window, Point size) {
  std::vector<uint32_t> out;
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  if (XImage* img = XGetImage(d, window, 0, 0, unsigned(size.x), unsigned(size.y), AllPlanes, ZPixmap)) {
    out.resize(size_t(size.x) * size_t(size.y));
    for (int y = 0; y < size.y; y++) {
      for (int x = 0; x < size.x; x++) out[size_t(y) * size_t(size.x) + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

// Soft colours with fine noise over them, as a photograph has; `shift` moves them.
std::vector<uint8_t> photo(Point size, int shift) {
  std::vector<uint8_t> p(size_t(size.x) * size_t(size.y) * 4);
  for (int y = 0; y < size.y; y++) {
    for (int x = 0; x < size.x; x++) {
      uint8_t* px = &p[(size_t(y) * size_t(size.x) + size_t(x)) * 4];
      const int n = ((x + shift) * 7 + y * 13) % 23;
      px[0] = uint8_t(std::clamp(60 + (x + shift) % 160 + n, 0, 255));
      px[1] = uint8_t(std::clamp(40 + y % 180 + n, 0, 255));
      px[2] = uint8_t(std::clamp(200 - (x + y + shift) % 150 + n, 0, 255));
      px[3] = 255;
    }
  }
  return p;
}

// The largest difference of one channel between two pictures, over `r`.
int worstDifference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, int width, Rect r) {
  int worst = 0;
  for (int y = r.min.y; y < r.max.y; y++) {
    for (int x = r.min.x; x < r.max.x; x++) {
      const uint32_t p = a[size_t(y) * size_t(width) + size_t(x)], q = b[size_t(y) * size_t(width) + size_t(x)];
      for (int shift : {0, 8, 16}) worst = std::max(worst, std::abs(int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF)));
    }
  }
  return worst;
}

// On this software renderer a limited frame puts a changed part of a scaled picture straight
// into the window, scaled on the processor, and leaves the rest as shown; a whole frame after
// it, drawn with OpenGL from the texture brought up to date then, looks the same. The toolkit
// runs on `d`; the renders are named after `tag`.
void putsThePictureStraight(const std::string& d, const std::string& tag) {
  RunToolkit([&] {
    auto opened = openPlain("put");
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Window& w = **opened;
    const unsigned long h = w.NativeHandle();
    const Point size{400, 300}, pic{480, 360};
    const Rect bar{{0, 0}, {400, 40}}, to{{40, 50}, {360, 290}};  // the picture downscaled to 320x240
    auto img = Image::New(pic.x, pic.y, photo(pic, 0));
    struct Put {
      std::optional<Rect> damage;
      std::optional<Rect> part;  // window pixels
    };
    // One frame: the bar in `barColour`, the picture below it.
    auto frame = [&](uint32_t barColour, const Put& put, bool capture = false) {
      w.Invalidate();
      if (w.NextEvent() != Window::EventKind::Frame) return false;
      FrameEvent& fe = w.Frame();
      const Ctx& ctx = fe.Context();
      fillRounded(ctx, fe.Size(), rgb(0x000000), 0);
      fillRounded(ctx, {bar.W(), bar.H()}, rgb(barColour), 0);
      ctx.Draw([&](const Ctx& c) { return image(c, img, {to.W(), to.H()}, true); }, Constraints::Exact({to.W(), to.H()}),
               to.min);
      if (put.damage) fe.LimitDamage(*put.damage);
      if (put.part) fe.PutScaled(img, to, *put.part);
      fe.SetCapture(capture);
      fe.Present();
      return true;
    };
    ASSERT_TRUE(frame(0x336699, {}));
    ASSERT_TRUE(frame(0x336699, {}));
    std::vector<uint32_t> before;
    ASSERT_TRUE(test::Eventually([&] {
      before = shownWindow(d, h, size);
      return !before.empty() && before[5] == 0x336699 && before[size_t(100) * 400 + 100] != 0;
    }));

    // What the processor's scaling gives for a part of the picture (window pixels), 0xRRGGBB.
    auto scaled = [&](Rect part) {
      std::vector<uint8_t> rgba(size_t(part.W()) * size_t(part.H()) * 4);
      LinearScaler s;
      img->Read([&](const uint8_t* px, Point sz) {
        s.Scale(px, size_t(sz.x) * 4, sz, {to.W(), to.H()},
                {{part.min.x - to.min.x, part.min.y - to.min.y}, {part.max.x - to.min.x, part.max.y - to.min.y}},
                rgba.data(), size_t(part.W()) * 4, LinearScaler::Order::RGBA);
      });
      std::vector<uint32_t> out(size_t(part.W()) * size_t(part.H()));
      for (size_t i = 0; i < out.size(); i++) out[i] = uint32_t(rgba[i * 4]) << 16 | uint32_t(rgba[i * 4 + 1]) << 8 | rgba[i * 4 + 2];
      return out;
    };
    // `part` of the shown window is `want`; the rest is as in `rest`.
    auto expectShown = [&](Rect part, const std::vector<uint32_t>& want, const std::vector<uint32_t>& rest) {
      std::vector<uint32_t> shown;
      test::Eventually([&] {
        shown = shownWindow(d, h, size);
        return !shown.empty() && shown[size_t(part.min.y) * 400 + size_t(part.min.x)] == want[0];
      });
      ASSERT_EQ(shown.size(), rest.size());
      int wrongIn = 0, wrongOut = 0;
      for (int y = 0; y < size.y; y++) {
        for (int x = 0; x < size.x; x++) {
          const size_t i = size_t(y) * 400 + size_t(x);
          const bool in = x >= part.min.x && x < part.max.x && y >= part.min.y && y < part.max.y;
          if (in && shown[i] != want[size_t(y - part.min.y) * size_t(part.W()) + size_t(x - part.min.x)]) wrongIn++;
          if (!in && shown[i] != rest[i]) wrongOut++;
        }
      }
      EXPECT_EQ(wrongIn, 0) << "pixels of the part not as scaled";
      EXPECT_EQ(wrongOut, 0) << "pixels outside the part changed";
    };

    // A part of the picture changes; nothing else does: nothing is drawn or uploaded, the part is
    // put as the processor scales it, and the bar and the rest of the picture stay as shown.
    const Rect part1{{100, 120}, {220, 200}};
    img->Update(photo(pic, 40).data(), size_t(pic.x) * 4, {{{90, 100}, {270, 230}}});
    ASSERT_TRUE(frame(0x336699, {Rect{}, part1}));
    EXPECT_EQ(w.Frame().Redrawn(), 0u);
    EXPECT_EQ(w.Frame().Uploaded(), 0u);
    EXPECT_EQ(w.Frame().PutDirect(), uint64_t(part1.W()) * uint64_t(part1.H()));
    expectShown(part1, scaled(part1), before);
    const std::vector<uint32_t> afterPart = shownWindow(d, h, size);

    // The bar changes too: it is drawn, the picture's part put; a part reaching out of the window
    // is cut to it.
    img->Update(photo(pic, 80).data(), size_t(pic.x) * 4, {{{0, 0}, {480, 360}}});
    ASSERT_TRUE(frame(0xCC3300, {bar, to}));
    EXPECT_EQ(w.Frame().Redrawn(), uint64_t(bar.W()) * uint64_t(bar.H()));
    EXPECT_EQ(w.Frame().PutDirect(), uint64_t(to.W()) * uint64_t(to.H()));
    std::vector<uint32_t> rest = afterPart;
    for (int y = bar.min.y; y < bar.max.y; y++) {
      for (int x = bar.min.x; x < bar.max.x; x++) rest[size_t(y) * 400 + size_t(x)] = 0xCC3300;
    }
    expectShown(to, scaled(to), rest);
    const std::vector<uint32_t> direct = shownWindow(d, h, size);

    // A damage that reaches into the picture: the part joins it and the frame draws both.
    ASSERT_TRUE(frame(0xCC3300, {Rect{{30, 30}, {60, 60}}, Rect{{300, 250}, {320, 260}}}));
    EXPECT_EQ(w.Frame().PutDirect(), 0u);
    EXPECT_EQ(w.Frame().Redrawn(), 290u * 230u);

    // A whole frame, drawn with OpenGL: the texture takes what changed since it was last drawn
    // with, and the picture looks as the processor's scaling showed it.
    ASSERT_TRUE(frame(0xCC3300, {}, true));
    EXPECT_EQ(w.Frame().Redrawn(), 400u * 300u);
    EXPECT_EQ(w.Frame().PutDirect(), 0u);
    std::vector<uint32_t> gl;
    ASSERT_TRUE(test::Eventually([&] {
      gl = shownWindow(d, h, size);
      return worstDifference(gl, direct, 400, {{0, 0}, size}) <= 2;
    })) << "OpenGL and the processor differ by " << worstDifference(gl, direct, 400, {{0, 0}, size})
        << " levels at most";
    // For a person to look at: the window as the direct puts left it, and as OpenGL drew it.
    std::filesystem::create_directories(QM_RENDERS_DIR);
    for (const auto& [name, shown] : {std::pair{"-direct.png", &direct}, {"-whole.png", &gl}}) {
      std::vector<uint8_t> rgba(shown->size() * 4);
      for (size_t i = 0; i < shown->size(); i++) {
        const uint32_t p = (*shown)[i];
        rgba[i * 4] = uint8_t(p >> 16);
        rgba[i * 4 + 1] = uint8_t(p >> 8);
        rgba[i * 4 + 2] = uint8_t(p);
        rgba[i * 4 + 3] = 255;
      }
      EXPECT_TRUE(WritePNG(std::string(QM_RENDERS_DIR) + "/window-put-" + tag + name, rgba, size));
    }
  });
}

// Whether an X server has the MIT-SHM extension.
bool hasSharedMemory(const std::string& display) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  int opcode = 0, event = 0, error = 0;
  const bool has = XQueryExtension(d, "MIT-SHM", &opcode, &event, &error);
  XCloseDisplay(d);
  return has;
}

TEST_F(Windows, ALimitedFramePutsThePictureStraightIntoTheWindow) {
  ASSERT_TRUE(hasSharedMemory(display()));
  putsThePictureStraight(display(), "shared");
}

// A server without shared memory gets the pixels in the requests themselves.
TEST_F(Windows, WithoutSharedMemoryThePictureIsPutAllTheSame) {
  test::Xvfb plain(1024, 768, 24, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE(hasSharedMemory(plain.display()));
  setenv("DISPLAY", plain.display().c_str(), 1);
  putsThePictureStraight(plain.display(), "plain");
  setenv("DISPLAY", display().c_str(), 1);
}

// A refused request of the extension asked for is caught and told; an error of any other
// request meanwhile is dropped, and the process goes on.
TEST_F(Windows, AnErrorTrapTellsItsExtensionsRefusalsOnly) {
  ::Display* d = XOpenDisplay(display().c_str());
  ASSERT_NE(d, nullptr);
  int shm = 0, event = 0, error = 0;
  ASSERT_TRUE(XQueryExtension(d, "MIT-SHM", &shm, &event, &error));
  XShmSegmentInfo none{};
  none.shmid = -1;  // no such segment: the server refuses to attach it
  {
    XErrorTrap trap(d, shm);
    XShmAttach(d, &none);
    EXPECT_TRUE(trap.Failed());
  }
  {
    XErrorTrap trap(d, shm);
    XMapWindow(d, 0x7FFFFFF);  // no such window: an error of the core protocol
    EXPECT_FALSE(trap.Failed());
  }
  {
    XErrorTrap trap(d, shm);
    EXPECT_FALSE(trap.Failed()) << "a new trap starts clear";
  }
  XCloseDisplay(d);
}

}  // namespace
}  // namespace qm::ui
