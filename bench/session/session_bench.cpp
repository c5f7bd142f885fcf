// The remote screen's figures: the viewer's apply (decode and draw) of a full frame, and over
// the real stack (loopback broker, data channel on the test hosts, capture on Xvfb) the time
// from a change on the X screen to the viewer's picture showing it (while the stream is active
// and after an idle period), and the frames per second while the whole screen changes without
// pause (flat fills, and pictures of text and photographs in turn).
//
// Run inside the test network namespace: unshare --net -- scripts/netns-run build/bench/session_bench
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/made.h"
#include "common/timing.h"
#include "host/encode.h"
#include "host/host.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "rtc/conn.h"
#include "support/mosquitto.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "viewer/picture.h"
#include "viewer/session.h"
#include "session/pictures.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qm;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> screenFrame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  uint32_t r = 99;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[(size_t(y) * w + x) * 4];
      if ((x / 240 + y / 200) % 3 == 0) {
        r = r * 1103515245u + 12345u;
        uint8_t v = (((x % 9) < 2 || (y % 14) < 2) && (r >> 28) > 6) ? 20 : 250;
        p[0] = p[1] = p[2] = v;
      } else {
        p[0] = static_cast<uint8_t>(x & 255);
        p[1] = static_cast<uint8_t>((y * 2) & 255);
        p[2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y) / 50.0));
      }
    }
  }
  return f;
}

void applyBench() {
  const int W = 1920, H = 1080;
  auto frame = screenFrame(W, H);
  auto enc = bench::Made(host::Encoder::New(FrameWorkers()), "encoder");
  const auto& msgs = enc->encode(frame, W, host::diffTiles(frame, frame, W, H, true), 1);
  std::vector<Bytes> tiles(msgs.begin(), msgs.end());
  auto dec = bench::Made(viewer::FrameDecoder::New(FrameWorkers()), "decoder");
  viewer::Picture pic;
  auto f = bench::Measure(60, [&] { dec->Apply(tiles, W, H, pic); });
  std::printf("viewer apply of a full %dx%d frame (%zu tiles, %d workers)\n", W, H, tiles.size(), FrameWorkers());
  bench::Print("  decode and draw", f);
}

// Pictures twice the screen's height kept on the X server as pixmaps; showing one copies the
// part at a given height over the whole screen.
class Slides {
 public:
  explicit Slides(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_) gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
  }
  ~Slides() {
    if (!dpy_) return;
    for (Pixmap p : pixmaps_) XFreePixmap(dpy_, p);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  Slides(const Slides&) = delete;
  Slides& operator=(const Slides&) = delete;

  static constexpr int kW = 1920, kH = 1080;

  // Adds a kW x 2 kH picture of blue, green, red and an unused byte (a 24-bit screen).
  bool Add(std::vector<uint8_t> px) {
    if (!dpy_ || px.size() != size_t(kW) * kH * 2 * 4) return false;
    Window root = DefaultRootWindow(dpy_);
    Pixmap p = XCreatePixmap(dpy_, root, kW, kH * 2, DefaultDepth(dpy_, DefaultScreen(dpy_)));
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), DefaultDepth(dpy_, DefaultScreen(dpy_)),
                               ZPixmap, 0, reinterpret_cast<char*>(px.data()), kW, kH * 2, 32, 0);
    if (!img) return false;
    XPutImage(dpy_, p, gc_, img, 0, 0, 0, 0, kW, kH * 2);
    img->data = nullptr;  // the vector owns the pixels
    XDestroyImage(img);
    XSync(dpy_, False);
    pixmaps_.push_back(p);
    return true;
  }
  size_t size() const { return pixmaps_.size(); }
  void Show(size_t i, int y) {
    XCopyArea(dpy_, pixmaps_[i], DefaultRootWindow(dpy_), gc_, 0, y % kH, kW, kH, 0, 0);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  GC gc_{};
  std::vector<Pixmap> pixmaps_;
};

bool showing(const viewer::Picture& p, int x, int y, uint32_t rgb) {
  if (x >= p.W || y >= p.H) return false;
  const uint8_t* px = &p.Pix[(size_t(y) * p.W + x) * 4];
  int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
  return std::abs(px[0] - r) < 24 && std::abs(px[1] - g) < 24 && std::abs(px[2] - b) < 24;
}

int endToEnd() {
  if (!getenv("QUILLOMAR_NETNS")) {
    std::printf("end-to-end figures need the test network namespace (scripts/netns-run); skipped\n");
    return 0;
  }
  test::Xvfb x;
  test::Mosquitto broker;
  if (!x.ok() || !broker.ok()) {
    std::fprintf(stderr, "cannot start Xvfb or mosquitto\n");
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  test::XClient painter(x.display());
  painter.Fill(0, 0, 1920, 1080, 0x101010);

  auto id = identity::Generate();
  auto hostBus = rendezvous::NewBus({broker.TCPURL()});
  auto viewerBus = rendezvous::NewBus({broker.TCPURL()});
  host::Options o;
  o.Identity = *id;
  o.Bus = hostBus.get();
  o.RTC = [] { return rtc::Config{}; };
  o.Password = [] { return std::string("bench-password"); };
  o.AllowInput = [] { return true; };
  o.Hostname = "bench";
  host::Host h(std::move(o));
  h.Start();
  auto ctx = Context::Background().WithTimeout(30s);
  auto s = viewer::Connect(ctx, *viewerBus, {}, false, id->ID(), "bench-password", "bench-viewer");
  if (!s.ok()) {
    std::fprintf(stderr, "connect: %s\n", s.error().Message().c_str());
    return 1;
  }
  auto& session = **s;
  viewer::Picture pic;
  uint64_t gen = 0;
  while ((gen = session.Snapshot(&pic, gen)) == 0) std::this_thread::sleep_for(5ms);

  // Latency: a square changes colour; how long until the viewer's picture shows it. Once with
  // about 150 ms between samples, so the stream stays at its active pace (33 ms), and once with
  // about 2 s between them, past the 1.5 s after which an idle stream looks at the screen every
  // 100 ms. Each gap is longer by a part of that pace, so that the changes fall evenly between
  // the stream's passes instead of always at the same point.
  // Paints a square and gives how long until the viewer's picture shows it.
  auto paint = [&](int sx, int sy, uint32_t rgb) {
    auto t0 = std::chrono::steady_clock::now();
    painter.Fill(sx, sy, 64, 64, rgb);
    for (;;) {
      gen = session.Snapshot(&pic, gen);
      if (showing(pic, sx + 32, sy + 32, rgb)) break;
      if (std::chrono::steady_clock::now() - t0 > 5s) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  auto latency = [&](int samples, std::chrono::milliseconds gap, int pace, const char* what) {
    std::vector<double> ms;
    for (int i = 0; i < samples; ++i) {
      int sx = 200 + (i * 97) % 1500, sy = 200 + (i * 53) % 700;
      paint(sx, sy, 0x101010);  // the place shows the background first, whatever was there before
      std::this_thread::sleep_for(gap + std::chrono::milliseconds(i * pace / samples));
      ms.push_back(paint(sx, sy, (i % 2) ? 0xE04020 : 0x20A0E0));
    }
    std::sort(ms.begin(), ms.end());
    std::printf("screen change to the viewer's picture, %s (64x64 square, %zu samples %lld to %lld ms apart)\n", what,
                ms.size(), static_cast<long long>(gap.count()), static_cast<long long>(gap.count() + pace));
    std::printf("  median %.1f ms   p95 %.1f ms   min %.1f ms   (the stream looks at the screen every %d ms)\n",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms[0], pace);
  };
  latency(40, 150ms, 33, "while active");
  latency(20, 2000ms, 100, "after an idle period");

  // Frames per second while the whole screen changes all the time, beside the pacing bound.
  auto fps = [&](const char* what, const std::function<void(int)>& paint) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> shown{0};
    std::thread churn([&] {
      for (int i = 0; !stop; ++i) {
        paint(i);
        shown++;
      }
    });
    std::this_thread::sleep_for(1s);
    viewer::Picture scratch;
    uint64_t before = session.Snapshot(&scratch, 0), shownBefore = shown.load();
    uint64_t bytesBefore = session.Conn().BytesReceived();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    uint64_t after = session.Snapshot(&scratch, 0), shownAfter = shown.load();
    uint64_t bytesAfter = session.Conn().BytesReceived();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    churn.join();
    std::printf("whole screen changing, %s (%.0f full-screen pictures/s on the X server): %.1f frames/s applied by the "
                "viewer, %.1f Mbit/s\n",
                what, static_cast<double>(shownAfter - shownBefore) / secs, static_cast<double>(after - before) / secs,
                static_cast<double>(bytesAfter - bytesBefore) * 8 / secs / 1e6);
  };
  std::printf("pacing bound: %.1f frames/s (one pass every 33 ms)\n", 1000.0 / 33);
  // A colour of its own each time, so no two captures see the same picture.
  fps("flat fills", [&](int i) { painter.Fill(0, 0, 1920, 1080, static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF); });
  Slides slides(x.display());
  const std::string font = "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf";
  if (!slides.Add(bench::TextPicture(Slides::kW, 2 * Slides::kH, font, 1)) ||
      !slides.Add(bench::PhotoPicture(Slides::kW, 2 * Slides::kH, 1))) {
    std::fprintf(stderr, "cannot make the pictures (typeface %s)\n", font.c_str());
    return 1;
  }
  // Text, photograph, text, ...: each shown a few lines further down than the last, so that no
  // two captures see the same picture.
  fps("pages of text and photographs in turn", [&](int i) { slides.Show(i % 2, 7 * (i / 2)); });
  std::printf("route %s\n", session.Stats().Route.c_str());
  session.Close();
  return 0;
}

}  // namespace

int main() {
  applyBench();
  return endToEnd();
}
