// The remote screen's figures: the viewer's apply (decode and draw) of a full frame, and over
// the real stack (loopback broker, data channel on the test hosts, capture on Xvfb) the time
// from a change on the X screen to the viewer's picture showing it, and the frames per second
// while the whole screen changes without pause.
//
// Run inside the test network namespace: unshare --net -- scripts/netns-run build/bench/session_bench
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include "common/timing.h"
#include "host/encode.h"
#include "host/host.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"
#include "support/mosquitto.h"
#include "support/xclient.h"
#include "support/xserver.h"
#include "viewer/picture.h"
#include "viewer/session.h"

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
  host::Encoder enc(FrameWorkers());
  const auto& msgs = enc.encode(frame, W, host::diffTiles(frame, frame, W, H, true), 1);
  std::vector<Bytes> tiles(msgs.begin(), msgs.end());
  viewer::FrameDecoder dec(FrameWorkers());
  viewer::Picture pic;
  auto f = bench::Measure(60, [&] {
    auto decoded = dec.Decode(tiles);
    dec.Draw(decoded, W, H, pic);
  });
  std::printf("viewer apply of a full %dx%d frame (%zu tiles, %d workers)\n", W, H, tiles.size(), FrameWorkers());
  bench::Print("  decode and draw", f);
}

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

  // Latency: a square changes colour; how long until the viewer's picture shows it.
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    uint32_t rgb = (i % 2) ? 0xE04020 : 0x20A0E0;
    std::this_thread::sleep_for(150ms);  // lets the stream go idle between samples, as a user's screen does
    int sx = 200 + (i * 97) % 1500, sy = 200 + (i * 53) % 700;
    auto t0 = std::chrono::steady_clock::now();
    painter.Fill(sx, sy, 64, 64, rgb);
    for (;;) {
      gen = session.Snapshot(&pic, gen);
      if (showing(pic, sx + 32, sy + 32, rgb)) break;
      if (std::chrono::steady_clock::now() - t0 > 5s) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("screen change to the viewer's picture (64x64 square, %zu samples)\n", ms.size());
  std::printf("  median %.1f ms   p95 %.1f ms   min %.1f ms\n", ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms[0]);

  // Frames per second while the whole screen changes all the time.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> fills{0};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      // A colour of its own each time, so no two captures see the same picture.
      painter.Fill(0, 0, 1920, 1080, static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF);
      fills++;
    }
  });
  std::this_thread::sleep_for(1s);
  uint64_t before = 0, after = 0;
  viewer::Picture scratch;
  before = session.Snapshot(&scratch, 0);
  uint64_t fillsBefore = fills.load();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  after = session.Snapshot(&scratch, 0);
  uint64_t fillsAfter = fills.load();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  churn.join();
  auto st = session.Stats();
  std::printf("whole screen changing (%.0f full-screen repaints/s on the X server): %.1f frames/s applied by the viewer "
              "(%.1f Mbit/s at the last tick, route %s)\n",
              static_cast<double>(fillsAfter - fillsBefore) / secs, static_cast<double>(after - before) / secs, st.Mbps,
              st.Route.c_str());
  session.Close();
  return 0;
}

}  // namespace

int main() {
  applyBench();
  return endToEnd();
}
