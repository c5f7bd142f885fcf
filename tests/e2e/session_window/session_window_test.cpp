// The session window over everything real: a host process (the program's headless host) on one
// X server, the session window in a process of its own on another, a mosquitto broker on
// loopback and the data channel on the namespace's test hosts. The test looks at the window's
// pixels on the viewer's X server, drives it with the pointer (xdotool) and with keys from the
// viewer server's own keyboard device, and watches what reaches the host's X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>

#include "host/encode.h"
#include "support/eventually.h"
#include "support/mosquitto.h"
#include "support/process.h"
#include "support/screen_grab.h"
#include "support/settings_file.h"
#include "support/xclient.h"
#include "support/xclip.h"
#include "support/xkeyboard.h"
#include "support/xorg.h"
#include "support/xserver.h"
#include "viewer/picture.h"

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace qm::test {
namespace {

using namespace std::chrono_literals;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// The RGB pixels of a rectangle of a display's screen, rows from the top.
std::vector<uint8_t> grab(const std::string& display, Box b) { return qm::test::GrabScreen(display, b.x, b.y, b.w, b.h); }

// The host's screen as the viewer session's picture holds it (what the probe sees): encoded
// by the host's tile encoder at `level` and decoded by the viewer's, RGB rows from the top.
std::vector<uint8_t> asStreamed(const std::vector<uint8_t>& rgb, int w, int h, int level) {
  std::vector<uint8_t> bgrx(size_t(w) * size_t(h) * 4);
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    bgrx[j] = rgb[i + 2];
    bgrx[j + 1] = rgb[i + 1];
    bgrx[j + 2] = rgb[i];
  }
  auto enc = host::Encoder::New(2);
  auto dec = viewer::FrameDecoder::New(2);
  if (!enc.ok() || !dec.ok()) return {};
  const auto& msgs = (*enc)->encode(bgrx, w, host::diffTiles(bgrx, bgrx, w, h, true), level);
  std::vector<Bytes> tiles(msgs.begin(), msgs.end());
  viewer::Picture pic;
  (*dec)->Apply(tiles, w, h, pic);
  std::vector<uint8_t> out;
  out.reserve(rgb.size());
  for (size_t i = 0; i < pic.Pix.size(); i += 4) out.insert(out.end(), {pic.Pix[i], pic.Pix[i + 1], pic.Pix[i + 2]});
  return out;
}

// A picture with smooth areas and fine detail (thin lines, small squares), so that the JPEG
// quality shows in how close the viewer's copy comes.
void paintPattern(const std::string& display, int w, int h) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  std::vector<uint32_t> px(size_t(w) * size_t(h));
  uint32_t r = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t R = uint32_t(x * 255 / w), G = uint32_t(y * 255 / h), B = uint32_t(128 + 100 * std::sin((x + 2 * y) / 90.0));
      if ((x / 160 + y / 120) % 2 == 0) {
        // Rows of short strokes, as lines of text are.
        r = r * 1103515245u + 12345u;
        bool ink = (y % 18 >= 4 && y % 18 < 14) && (x % 9 < 2 || (y % 18 == 8 && (r >> 28) > 4));
        if (ink) R = G = B = 30;
      }
      px[size_t(y) * size_t(w) + size_t(x)] = (R << 16) | (G << 8) | B;
    }
  }
  XImage* img = XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), unsigned(w),
                             unsigned(h), 32, 0);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XPutImage(d, DefaultRootWindow(d), gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XSync(d, False);
  img->data = nullptr;  // the vector's
  XDestroyImage(img);
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

// A window of the test's own that takes the keyboard focus on a display, and what keys reach it.
class FocusTaker {
 public:
  explicit FocusTaker(const std::string& display) : x_(display) { x_.OpenEventWindow(); }
  std::vector<std::string> Events(std::chrono::milliseconds quiet = 300ms) { return x_.Events(quiet, 3s); }

 private:
  XClient x_;
};

// Stands for the desktop's own shortcuts, as a window manager takes them: passive grabs of
// Super and of Alt+Tab on the root window.
class DesktopShortcuts {
 public:
  explicit DesktopShortcuts(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    Window root = DefaultRootWindow(d_);
    XGrabKey(d_, XKeysymToKeycode(d_, XK_Super_L), AnyModifier, root, True, GrabModeAsync, GrabModeAsync);
    XGrabKey(d_, XKeysymToKeycode(d_, XK_Tab), Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(d_, False);
  }
  ~DesktopShortcuts() { XCloseDisplay(d_); }
  // The shortcut keys pressed since the last call.
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == KeyPress) out.push_back(XKeysymToString(XLookupKeysym(&e.xkey, 0)));
      }
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

 private:
  Display* d_;
};

bool has(const std::vector<std::string>& events, const std::string& e) {
  return std::find(events.begin(), events.end(), e) != events.end();
}
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e + "] ";
  return s;
}

// One host process on its X server, and the session window on the viewer's.
class SessionWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) GTEST_SKIP() << "needs the test network namespace (scripts/netns-run)";
    ASSERT_TRUE(viewerX_.ok());
    ASSERT_TRUE(broker_.ok()) << broker_.Log();
  }
  void TearDown() override { unsetenv("QUILLOMAR_ROOT"); }

  // Starts the headless host on `display` and learns its ID and password.
  void startHost(const std::string& display) {
    hostDisplay_ = display;
    const std::string root = dir_ / "root";
    setenv("QUILLOMAR_ROOT", root.c_str(), 1);
    ASSERT_EQ(WriteLocalSettings(dir_ / "host.json", broker_.TCPURL()), "");
    host_ = Child({BuiltProgram("quillomar"), "-config", dir_ / "host.json", "-headless"},
                  {{"DISPLAY", display}, {"QUILLOMAR_ROOT", root}}, dir_ / "host.log");
    std::smatch m;
    std::string log;
    ASSERT_TRUE(Eventually([&] {
      log = ReadFile(dir_ / "host.log");
      return log.find("Press Ctrl+C to stop.") != std::string::npos;
    }, 30s)) << log;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("  ID:        ([0-9A-Z-]{23})\n  Password:  (\\S+)\n"))) << log;
    id_ = m[1];
    password_ = m[2];
  }
  // Starts the session window and waits until it shows a picture.
  void startWindow() {
    window_ = Child({BuiltProgram("session_window"), broker_.TCPURL(), id_, password_, "Office PC", dir_ / "previews"},
                    {{"DISPLAY", viewerX_.display()}, {"QUILLOMAR_LAYOUT_DUMP", dump_}}, dir_ / "window.log");
    ASSERT_TRUE(Eventually([&] {
      RunResult r = tool({"xdotool", "search", "--onlyvisible", "--name", "^Office PC .* Quillomar$"});
      if (r.status != 0 || r.out.empty()) return false;
      win_ = std::stoul(r.out);
      return true;
    }, 60s)) << ReadFile(dir_ / "window.log");
    ASSERT_TRUE(Eventually([&] { return node("image").w > 0; }, 30s)) << ReadFile(dir_ / "window.log") << tree().dump();
  }

  RunResult tool(std::vector<std::string> argv) {
    return RunProgram(argv, {{"DISPLAY", viewerX_.display()}}, "", std::chrono::seconds(20));
  }
  nlohmann::json tree() {
    auto j = nlohmann::json::parse(ReadFile(dump_), nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j;
  }
  // The first node of `kind` (with `text` when given), in window pixels; zero size when none.
  Box node(const std::string& kind, const std::string& text = "") {
    for (const auto& n : tree()) {
      if (n.value("kind", "") == kind && (text.empty() || n.value("text", "") == text)) {
        auto r = n["rect"];
        return {r[0], r[1], r[2], r[3]};
      }
    }
    return {};
  }
  std::string textOf(const std::string& kind, const std::regex& re) {
    for (const auto& n : tree()) {
      std::string t = n.value("text", "");
      if (n.value("kind", "") == kind && std::regex_match(t, re)) return t;
    }
    return "";
  }
  // The toolbar's height: its Card background along the top.
  int toolbarHeight() {
    for (const auto& n : tree()) {
      if (n.value("kind", "") == "fill" && n.value("slot", "") == "Card" && n["rect"][1] == 0) return int(n["rect"][3]);
    }
    return 0;
  }
  // The window's place on the viewer's screen.
  Box geometry() {
    Box b;
    Display* d = XOpenDisplay(viewerX_.display().c_str());
    if (!d) return b;
    Window root, child;
    unsigned w = 0, h = 0, border, depth;
    int x, y;
    if (XGetGeometry(d, win_, &root, &x, &y, &w, &h, &border, &depth)) {
      XTranslateCoordinates(d, win_, root, 0, 0, &b.x, &b.y, &child);
      b.w = int(w);
      b.h = int(h);
    }
    XCloseDisplay(d);
    return b;
  }
  void click(Box inWindow, int button = 1) {
    tool({"xdotool", "mousemove", "--window", std::to_string(win_), std::to_string(inWindow.cx()),
          std::to_string(inWindow.cy())});
    tool({"xdotool", "click", std::to_string(button)});
  }
  void clickButton(const std::string& label) {
    Box b = node("button", label);
    ASSERT_GT(b.w, 0) << "no button " << label << " in " << tree().dump();
    click(b);
  }
  // The window made w x h by another client, as a user's window manager would. That the server
  // has it at that size is checked here, so a window that does not follow fails on its own.
  void resize(int w, int h) {
    RunResult r = tool({"xdotool", "windowsize", std::to_string(win_), std::to_string(w), std::to_string(h)});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Eventually([&] {
      Box g = geometry();
      return g.w == w && g.h == h;
    })) << geometry().w << "x" << geometry().h;
  }
  // How close the window's picture comes to the host's screen.
  double shownPSNR(int w, int h) {
    Box img = node("image");
    Box g = geometry();
    if (img.w != w || img.h != h) return 0;
    auto a = grab(viewerX_.display(), {g.x + img.x, g.y + img.y, w, h});
    auto b = grab(hostDisplay_, {0, 0, w, h});
    return qm::test::PSNR(a, b);
  }

  TempDir dir_;
  Xvfb viewerX_{2400, 1400};
  Mosquitto broker_;
  std::string dump_ = dir_ / "tree.json";
  std::string hostDisplay_, id_, password_;
  Child host_, window_;
  unsigned long win_ = 0;
};

TEST_F(SessionWindowE2E, ShowsTheHostsScreenCarriesInputAndClipboardAndEnds) {
  Xvfb hostX(1920, 1080);
  ASSERT_TRUE(hostX.ok());
  paintPattern(hostX.display(), 1920, 1080);
  startHost(hostX.display());
  startWindow();
  const int bar = toolbarHeight();
  ASSERT_GT(bar, 0);
  EXPECT_NE(ReadFile(dir_ / "window.log").find("connected via Direct (LAN)"), std::string::npos);

  // The picture at its own size (the window made large enough), and scaled.
  ASSERT_NO_FATAL_FAILURE(resize(1920, 1080 + bar));
  ASSERT_TRUE(Eventually([&] {
    Box i = node("image");
    return i.w == 1920 && i.h == 1080;
  })) << tree().dump();
  double balanced = 0;
  ASSERT_TRUE(Eventually([&] { return (balanced = shownPSNR(1920, 1080)) > 22; }, 15s)) << balanced;
  // The viewer session's own picture comes exactly as close: at 1:1 the window adds nothing.
  const double streamed = qm::test::PSNR(asStreamed(grab(hostDisplay_, {0, 0, 1920, 1080}), 1920, 1080, 1), grab(hostDisplay_, {0, 0, 1920, 1080}));
  std::printf("PSNR of the window's picture against the host's screen, 1920x1080 at 1:1, quality Balanced: %.2f dB\n",
              balanced);
  std::printf("  reference: the session's picture (the probe's), encoded and decoded the same way: %.2f dB\n", streamed);
  EXPECT_NEAR(balanced, streamed, 0.2);

  // Quality changes the stream: High comes closer, Low less close.
  clickButton("Quality: Balanced");
  ASSERT_TRUE(Eventually([&] { return node("button", "Quality: High").w > 0; }));
  double high = 0;
  EXPECT_TRUE(Eventually([&] { return (high = shownPSNR(1920, 1080)) > balanced + 0.5; }, 15s)) << high;
  clickButton("Quality: High");
  ASSERT_TRUE(Eventually([&] { return node("button", "Quality: Low").w > 0; }));
  double low = 0;
  EXPECT_TRUE(Eventually([&] { return (low = shownPSNR(1920, 1080)) > 0 && low < balanced - 0.5; }, 15s)) << low;
  std::printf("  quality High: %.1f dB, quality Low: %.1f dB\n", high, low);
  clickButton("Quality: Low");
  ASSERT_TRUE(Eventually([&] { return node("button", "Quality: Balanced").w > 0; }));

  // Scaled to fit the window's own size.
  ASSERT_NO_FATAL_FAILURE(resize(1280, 800));
  ASSERT_TRUE(Eventually([&] { return node("image").w == 1280; })) << tree().dump();
  {
    Box img = node("image");
    Box g = geometry();
    EXPECT_EQ(img.h, 720);
    // The host's screen reduced by 1.5 in each direction, by 3 × 2 boxes, beside the window's.
    auto full = grab(hostDisplay_, {0, 0, 1920, 1080});
    std::vector<uint8_t> want;
    for (int y = 0; y < img.h; y++) {
      for (int x = 0; x < img.w; x++) {
        for (int c = 0; c < 3; c++) {
          double sx = (x + 0.5) * 1.5 - 0.5, sy = (y + 0.5) * 1.5 - 0.5;
          int x0 = int(sx), y0 = int(sy);
          double fx = sx - x0, fy = sy - y0;
          auto at = [&](int xx, int yy) { return double(full[(size_t(std::min(yy, 1079)) * 1920 + size_t(std::min(xx, 1919))) * 3 + size_t(c)]); };
          double v = at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) + at(x0, y0 + 1) * (1 - fx) * fy +
                     at(x0 + 1, y0 + 1) * fx * fy;
          want.push_back(uint8_t(std::lround(v)));
        }
      }
    }
    double scaled = qm::test::PSNR(grab(viewerX_.display(), {g.x + img.x, g.y + img.y, img.w, img.h}), want);
    std::printf("  scaled to 1280x720 in a 1280x800 window: %.1f dB against the screen filtered the same way\n", scaled);
    EXPECT_GT(scaled, 24);
  }

  // The status line.
  std::regex statusRe("[0-9]+ fps \xC2\xB7 [0-9]+\\.[0-9] Mbps \xC2\xB7 [0-9]+ ms \xC2\xB7 Direct \\(LAN\\)");
  EXPECT_TRUE(Eventually([&] { return !textOf("text", statusRe).empty(); })) << tree().dump();

  // A click and typed text reach the host's X server, keys from the keyboard and keys another
  // program types alike.
  XClient witness(hostDisplay_);
  ASSERT_TRUE(witness.ok());
  witness.OpenEventWindow();
  witness.Events(300ms, 1s);
  Box img = node("image");
  click({img.x + img.w / 4 - 1, img.y + img.h / 2 - 1, 2, 2});
  int px = -1, py = -1;
  unsigned mask = 0;
  EXPECT_TRUE(Eventually([&] {
    witness.Pointer(&px, &py, &mask);
    return std::abs(px - 480) <= 3 && std::abs(py - 540) <= 3;
  })) << px << "," << py;
  DeviceKeyboard keyboard(viewerX_.display());
  ASSERT_TRUE(keyboard.ok());
  keyboard.Type("hi");
  tool({"xdotool", "type", "q"});  // through XTest, as on-screen keyboards and automation tools type
  auto events = witness.Events();
  EXPECT_TRUE(has(events, "press 1")) << joined(events);
  for (const char* e : {"key h down", "key h up", "key i down", "key i up", "key q down", "key q up"}) {
    EXPECT_TRUE(has(events, e)) << e << ": " << joined(events);
  }

  // Super and Alt+Tab, which the desktop takes for itself, reach the host while the window has
  // capture, and the desktop does not see them.
  DesktopShortcuts desktop(viewerX_.display());
  keyboard.Chord({XK_Super_L});
  keyboard.Chord({XK_Alt_L, XK_Tab});
  events = witness.Events();
  for (const char* e : {"key Super_L down", "key Super_L up", "key Alt_L down", "key Tab down", "key Tab up", "key Alt_L up"}) {
    EXPECT_TRUE(has(events, e)) << e << ": " << joined(events);
  }
  EXPECT_TRUE(desktop.Taken().empty());
  // Another window on the viewer's desktop takes the focus: capture ends, and the keys are the
  // desktop's again.
  {
    FocusTaker other(viewerX_.display());
    // The window lets the keyboard go at its next frame; until a key reaches the other window
    // the keys may still go to the host.
    ASSERT_TRUE(Eventually([&] {
      keyboard.Chord({XK_Shift_R});
      return has(other.Events(100ms), "key Shift_R down");
    }));
    witness.Events(300ms, 1s);
    keyboard.Chord({XK_Super_L});
    keyboard.Chord({XK_Alt_L, XK_Tab});
    auto taken = desktop.Taken();
    EXPECT_EQ(taken, (std::vector<std::string>{"Super_L", "Tab"})) << joined(taken);
    auto remote = witness.Events();
    EXPECT_TRUE(remote.empty()) << joined(remote);
  }
  click({img.x + 10, img.y + 10, 2, 2});  // back to the window: a press on the picture takes the focus
  // Capture holds again from the frame that sees the focus come back; a key typed before that
  // is the desktop's.
  ASSERT_TRUE(Eventually([&] {
    keyboard.Chord({XK_Shift_R});
    return has(witness.Events(100ms), "key Shift_R down");
  }));
  witness.Events(300ms, 1s);
  keyboard.Type("k");
  events.clear();
  EXPECT_TRUE(Eventually([&] {
    for (auto& e : witness.Events(100ms)) events.push_back(e);
    return has(events, "key k up");
  })) << joined(events);
  EXPECT_TRUE(has(events, "key k down")) << joined(events);

  // Clipboard text, each way once: the side it came from keeps its own copy (nothing is
  // written back there).
  {
    XclipCopy local(viewerX_.display(), "copied in the window's desktop");
    EXPECT_TRUE(Eventually([&] { return XclipPaste(hostDisplay_).out == "copied in the window's desktop"; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(local.Running());
  }
  {
    XclipCopy remote(hostDisplay_, "copied on the host");
    EXPECT_TRUE(Eventually([&] { return XclipPaste(viewerX_.display()).out == "copied on the host"; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(remote.Running());
  }

  // Full screen and back.
  Box windowed = geometry();
  clickButton("Full screen");
  EXPECT_TRUE(Eventually([&] {
    Box g = geometry();
    return g.x == 0 && g.y == 0 && g.w == 2400 && g.h == 1400 && node("button", "Exit full screen").w > 0;
  })) << geometry().w << "x" << geometry().h;
  // Still captured in full screen: the desktop's keys go to the host.
  witness.Events(300ms, 1s);
  keyboard.Chord({XK_Super_L});
  EXPECT_TRUE(has(witness.Events(), "key Super_L down"));
  EXPECT_TRUE(desktop.Taken().empty());
  clickButton("Exit full screen");
  EXPECT_TRUE(Eventually([&] {
    Box g = geometry();
    return g.w == windowed.w && g.h == windowed.h && node("button", "Full screen").w > 0;
  })) << geometry().w << "x" << geometry().h;
  keyboard.Chord({XK_Super_L});
  EXPECT_TRUE(has(witness.Events(), "key Super_L down"));
  EXPECT_TRUE(desktop.Taken().empty());

  // A key held down here is held on the host; Disconnect ends the session and releases it there.
  keyboard.Key(XK_Shift_L, true);
  EXPECT_TRUE(Eventually([&] { return witness.KeyDown(XK_Shift_L); }));
  clickButton("Disconnect");
  EXPECT_EQ(window_.Wait(15s), 0) << ReadFile(dir_ / "window.log");
  EXPECT_TRUE(Eventually([&] { return !witness.KeyDown(XK_Shift_L); }));
  keyboard.Key(XK_Shift_L, false);
  EXPECT_TRUE(Eventually([&] { return ReadFile(dir_ / "host.log").find("disconnected") != std::string::npos; }))
      << ReadFile(dir_ / "host.log");
  const std::string wlog = ReadFile(dir_ / "window.log");
  EXPECT_NE(wlog.find("host name: "), std::string::npos) << wlog;
  EXPECT_NE(wlog.find("window closed"), std::string::npos) << wlog;
  // The last picture of the host's screen was kept for the saved computers.
  std::string file = id_;
  file.erase(std::remove(file.begin(), file.end(), '-'), file.end());
  EXPECT_TRUE(std::filesystem::exists(dir_ / ("previews/" + file + ".jpg"))) << file;
  EXPECT_EQ(host_.Stop(SIGINT), 0);
}

// What another program types into the window (xdotool, through XTest, as on-screen keyboards
// and automation tools do) arrives at the host as typed text, in a terminal there that records
// it; also after full screen and back, without a click to give the window the keyboard again.
TEST_F(SessionWindowE2E, TextAnotherProgramTypesReachesTheHostsTerminal) {
  Xvfb hostX(1280, 720);
  ASSERT_TRUE(hostX.ok());
  startHost(hostX.display());
  const std::string typed = dir_ / "typed.txt";
  Child xterm({"xterm", "-geometry", "100x30+0+0", "-e", "sh", "-c", "cat > " + typed}, {{"DISPLAY", hostX.display()}},
              dir_ / "xterm.log");
  auto hostTool = [&](std::vector<std::string> argv) {
    return RunProgram(argv, {{"DISPLAY", hostX.display()}}, "", std::chrono::seconds(20));
  };
  ASSERT_TRUE(Eventually([&] { return hostTool({"xdotool", "search", "--class", "xterm", "windowfocus"}).status == 0; }, 20s))
      << ReadFile(dir_ / "xterm.log");
  startWindow();
  // The picture shows the terminal; a click there gives the window the keyboard and the host's
  // pointer the terminal.
  Box img = node("image");
  click({img.x + img.w / 4, img.y + img.h / 4, 2, 2});
  auto lines = [&] { return ReadFile(typed); };
  EXPECT_TRUE(Eventually([&] {
    tool({"xdotool", "type", "--delay", "30", "Hello, World 42!"});
    tool({"xdotool", "key", "Return"});  // typed "\n" would be the Linefeed key, which a PC keyboard lacks
    return lines().find("Hello, World 42!\n") != std::string::npos;
  }, 20s)) << "the terminal got: " << lines();

  clickButton("Full screen");
  ASSERT_TRUE(Eventually([&] { return node("button", "Exit full screen").w > 0; })) << tree().dump();
  clickButton("Exit full screen");
  ASSERT_TRUE(Eventually([&] { return node("button", "Full screen").w > 0; })) << tree().dump();
  EXPECT_TRUE(Eventually([&] { return tool({"xdotool", "getwindowfocus"}).out == std::to_string(win_) + "\n"; }))
      << "the keyboard focus is on " << tool({"xdotool", "getwindowfocus"}).out;
  EXPECT_TRUE(Eventually([&] {
    tool({"xdotool", "type", "--delay", "30", "again"});
    tool({"xdotool", "key", "Return"});
    return lines().find("again\n") != std::string::npos;
  }, 20s)) << "the terminal got: " << lines();
  xterm.Stop();
}

// A host with two displays (Xorg with the dummy driver): the display button switches the
// stream; the host going away ends the session in the window.
TEST_F(SessionWindowE2E, TheDisplayChoiceSwitchesTheStreamAndTheHostEndingShows) {
  XorgDummy hostX(2944, 1080, {{"LEFT", 0, 0, 1920, 1080, true}, {"RIGHT", 1920, 0, 1024, 768, false}});
  ASSERT_TRUE(hostX.ok()) << hostX.error();
  XClient painter(hostX.display());
  painter.Fill(0, 0, 1920, 1080, 0x2080C0);
  painter.Fill(1920, 0, 1024, 768, 0xD06020);
  startHost(hostX.display());
  startWindow();
  ASSERT_TRUE(Eventually([&] { return node("button", "Display 1 of 2").w > 0; })) << tree().dump();
  EXPECT_GT(node("image", "1920x1080").w, 0);
  auto centre = [&] {
    Box img = node("image");
    Box g = geometry();
    auto px = grab(viewerX_.display(), {g.x + img.cx(), g.y + img.cy(), 1, 1});
    return px.size() == 3 ? (uint32_t(px[0]) << 16 | uint32_t(px[1]) << 8 | px[2]) : 0u;
  };
  auto near = [](uint32_t a, uint32_t b) {
    for (int s : {16, 8, 0}) {
      if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > 12) return false;
    }
    return true;
  };
  EXPECT_TRUE(Eventually([&] { return near(centre(), 0x2080C0); })) << std::hex << centre();

  clickButton("Display 1 of 2");
  EXPECT_TRUE(Eventually([&] { return node("button", "Display 2 of 2").w > 0 && node("image", "1024x768").w > 0; }))
      << tree().dump();
  EXPECT_TRUE(Eventually([&] { return near(centre(), 0xD06020); })) << std::hex << centre();
  clickButton("Display 2 of 2");
  EXPECT_TRUE(Eventually([&] { return node("image", "1920x1080").w > 0 && near(centre(), 0x2080C0); }));

  // The host ends: the window says so and stays until it is closed.
  EXPECT_EQ(host_.Stop(SIGINT), 0);
  EXPECT_TRUE(Eventually([&] { return node("text", "Session ended").w > 0; }, 20s)) << tree().dump();
  EXPECT_FALSE(textOf("text", std::regex("The connection to the remote computer was lost or closed from the[ \n]other side\\.")).empty())
      << tree().dump();
  EXPECT_GT(node("text", "Disconnected").w, 0);
  EXPECT_TRUE(window_.Running());
  clickButton("Close window");
  EXPECT_EQ(window_.Wait(15s), 0) << ReadFile(dir_ / "window.log");
}

}  // namespace
}  // namespace qm::test
