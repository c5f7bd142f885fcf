// The session window's share of the remote screen's latency. A host process (the program's
// headless host) captures an Xvfb of 1920x1080; this process connects to it over a loopback
// broker and the data channel and runs the session window on a second Xvfb. A square changes
// colour on the host's screen; the time until the viewer session's picture shows it (what the
// probe sees) and until the pixel is on the viewer's X screen (read back from that display)
// are taken from the same change, and the window's part is their difference, beside one
// display frame at 60 Hz.
//
// Run inside the test network namespace: unshare --net -- scripts/netns-run build/bench/session_window_bench
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/session_rig.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "ui/session/session_window.h"
#include "viewer/session.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace qm;
using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 60;

struct Figures {
  double median, p95;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

bool near(uint32_t a, uint32_t b) {
  for (int s : {16, 8, 0}) {
    if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > 24) return false;
  }
  return true;
}

// One pixel of a display's screen, 0xRRGGBB.
class PixelReader {
 public:
  explicit PixelReader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~PixelReader() {
    if (d_) XCloseDisplay(d_);
  }
  uint32_t at(int x, int y) {
    XImage* img = XGetImage(d_, DefaultRootWindow(d_), x, y, 1, 1, AllPlanes, ZPixmap);
    uint32_t v = img ? uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF : 0;
    if (img) XDestroyImage(img);
    return v;
  }
  // Where the window's top left corner is on the screen.
  bool origin(unsigned long win, int* x, int* y) {
    Window child;
    return XTranslateCoordinates(d_, win, DefaultRootWindow(d_), 0, 0, x, y, &child);
  }
  bool ok() const { return d_ != nullptr; }

 private:
  Display* d_;
};

}  // namespace

int main() {
  if (!bench::InTestNetns("session_window_bench")) return 0;
  bench::SessionRig rig;
  if (!rig.Ready({"host.json"})) return 1;
  test::Xvfb& viewerX = rig.viewerX;
  test::XClient painter(rig.hostX.display());
  painter.Fill(0, 0, 1920, 1080, 0x101010);
  auto host = rig.StartHost(test::BuiltProgram("quillomar"), "host.json");
  if (!host) return 1;
  const std::string id = *identity::NormalizeID(host->id), password = host->password;

  setenv("DISPLAY", viewerX.display().c_str(), 1);
  PixelReader screen(viewerX.display());
  std::mutex mu;
  ui::Rect picture;  // where the window draws the remote picture (window pixels)
  std::atomic<ui::SessionWin*> window{nullptr};
  ui::SessionSeams seams;
  seams.scale = 1;
  std::vector<double> frameMs;  // the window's task only
  seams.afterFrame = [&](ui::SessionWin& w, ui::FrameEvent& fe) {
    frameMs.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - fe.Now()).count());
    if (const ui::Node* n = fe.LastTree().Find("1920x1080", "image")) {
      std::lock_guard<std::mutex> lk(mu);
      picture = n->rect;
    }
    window = &w;
  };
  std::vector<double> toPicture, toScreen, windowPart;
  int missed = 0;
  auto bus = rendezvous::NewBus({rig.broker.TCPURL()});
  ui::RunToolkit([&] {
    auto ctx = Context::Background().WithTimeout(60s);
    auto s = viewer::Connect(ctx, *bus, {}, false, id, password, "latency bench");
    if (!s.ok()) {
      std::fprintf(stderr, "connect: %s\n", s.error().Message().c_str());
      return;
    }
    viewer::Session* session = s->get();
    std::thread measure([&] {
      unsigned long win = 0;
      test::Eventually([&] {
        auto r = test::RunProgram({"xdotool", "search", "--onlyvisible", "--name", "Quillomar$"},
                                  {{"DISPLAY", viewerX.display()}});
        if (r.status != 0 || r.out.empty()) return false;
        win = std::stoul(r.out);
        std::lock_guard<std::mutex> lk(mu);
        return picture.W() > 0;
      }, 30s);
      int wx = 0, wy = 0;
      screen.origin(win, &wx, &wy);
      ui::Rect pic;
      {
        std::lock_guard<std::mutex> lk(mu);
        pic = picture;
      }
      const double k = double(pic.W()) / 1920;
      viewer::Picture copy;
      uint64_t gen = 0;
      std::vector<viewer::Region> changed;
      std::this_thread::sleep_for(1s);
      for (int i = 0; i < kSamples && pic.W() > 0; i++) {
        const int sx = 200 + (i * 97) % 1500, sy = 200 + (i * 53) % 700;
        const int px = wx + pic.min.x + int((sx + 32) * k), py = wy + pic.min.y + int((sy + 32) * k);
        const uint32_t colour = (i % 2) ? 0xE04020 : 0x20A0E0;
        // The place shows the background first, whatever was there before.
        painter.Fill(sx, sy, 64, 64, 0x101010);
        test::Eventually([&] { return near(screen.at(px, py), 0x101010); }, 5s);
        gen = session->Snapshot(&copy, 0, &changed);
        // A gap of about 150 ms, longer by a part of the stream's pace each time, so that the
        // changes fall evenly between the host's passes.
        std::this_thread::sleep_for(150ms + std::chrono::milliseconds(i * 33 / kSamples));
        const auto t0 = Clk::now();
        painter.Fill(sx, sy, 64, 64, colour);
        double tp = -1, ts = -1;
        while ((tp < 0 || ts < 0) && Clk::now() - t0 < 5s) {
          const double ms = std::chrono::duration<double, std::milli>(Clk::now() - t0).count();
          if (tp < 0) {
            gen = session->Snapshot(&copy, gen, &changed);
            const int ix = sx + 32, iy = sy + 32;
            if (ix < copy.W && iy < copy.H) {
              const uint8_t* p = &copy.Pix[(size_t(iy) * size_t(copy.W) + size_t(ix)) * 4];
              if (near(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2], colour)) tp = ms;
            }
          }
          if (ts < 0 && near(screen.at(px, py), colour)) ts = ms;
          std::this_thread::sleep_for(200us);
        }
        if (tp < 0 || ts < 0) {
          missed++;
          continue;
        }
        toPicture.push_back(tp);
        toScreen.push_back(ts);
        windowPart.push_back(ts - tp);
      }
      if (auto* w = window.load()) w->ops.close();
    });
    ui::runSession(std::move(*s), "Bench", id, nullptr, nullptr, ui::FileOps{}, seams);
    measure.join();
  });
  bus->Close();
  host->process.Stop(SIGINT);
  if (toScreen.empty()) {
    std::fprintf(stderr, "no samples (%d missed)\n", missed);
    return 1;
  }
  Figures p = figures(toPicture), s = figures(toScreen), w = figures(windowPart);
  std::printf("host screen change (64x64 square, host 1920x1080, %zu samples, %d missed)\n", toScreen.size(), missed);
  std::printf("  to the viewer session's picture (what the probe sees)   median %6.1f ms   p95 %6.1f ms\n", p.median, p.p95);
  std::printf("  to the pixel on the viewer's X screen (session window)  median %6.1f ms   p95 %6.1f ms\n", s.median, s.p95);
  std::printf("  the window's part, per change                           median %6.1f ms   p95 %6.1f ms\n", w.median, w.p95);
  std::printf("  reference: one display frame at 60 Hz                          %6.1f ms\n", 1000.0 / 60);
  Figures f = figures(frameMs);
  std::printf("  the window's frames (laid out, drawn, shown; %zu)          median %6.1f ms   p95 %6.1f ms\n", frameMs.size(),
              f.median, f.p95);
  return 0;
}
