// The toolkit's cost of showing a remote picture, as a session window does, under Mesa's
// software renderer on an Xvfb display of its own: a 1280x800 window with a bar of text along the
// top and a 1920x1080 picture drawn into 1280x720 below it. CPU time of this process (every
// thread, the renderer's among them) per frame, for frames in which
//  - the whole picture changed (a moving picture),
//  - a 256x256 square of it changed (a cursor blinking, a small window repainting),
//  - only the bar's text changed (the session toolbar's figures, once a second),
//  - nothing changed (a redraw was asked for all the same),
// beside a frame that only clears the window and shows it; then frames that say what changed,
// as the session window's do, whose picture the window puts straight into itself, scaled on the
// processor, for a whole picture changed and for a square of it.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/xserver.h"
#include "ui/kit/frame.h"
#include "ui/kit/image.h"
#include "ui/kit/widgets.h"
#include "ui/kit/window.h"

using namespace qm;

namespace {

constexpr int kFrames = 120;

double cpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double(ru.ru_utime.tv_sec) + double(ru.ru_stime.tv_sec)) * 1e3 +
         (double(ru.ru_utime.tv_usec) + double(ru.ru_stime.tv_usec)) / 1e3;
}

// Two pictures of soft colour fields with fine texture, shifted apart, so that every pixel
// changes from one to the other.
std::vector<uint8_t> picture(int shift) {
  std::vector<uint8_t> p(size_t(1920) * 1080 * 4);
  for (int y = 0; y < 1080; y++) {
    for (int x = 0; x < 1920; x++) {
      uint8_t* px = &p[(size_t(y) * 1920 + size_t(x)) * 4];
      const double fx = (x + shift) * 0.0041, fy = y * 0.0057;
      px[0] = uint8_t(128 + 90 * std::sin(fx * 2.3 + fy) + ((x * 7 + y * 13) % 17));
      px[1] = uint8_t(128 + 90 * std::sin(fx - fy * 1.7 + 1) + ((x * 3 + y * 5) % 11));
      px[2] = uint8_t(128 + 90 * std::cos(fx * 0.7 + fy * 2.1) + ((x + y * 7) % 13));
      px[3] = 255;
    }
  }
  return p;
}

struct Case {
  const char* what;
  std::function<void(int frame)> change;  // before the frame's layout
  bool picture = true;
  // The frame says what changed (the picture's changed part, put straight into the window where
  // the renderer draws on the processor), as the session window does; else it is drawn whole.
  std::optional<ui::Rect> put;
};

}  // namespace

int main() {
  test::Xvfb x(1920, 1080);
  if (!x.ok()) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  setenv("DISPLAY", x.display().c_str(), 1);
  const std::vector<uint8_t> a = picture(0), b = picture(57);
  auto img = ui::Image::New(1920, 1080, a);
  std::string barText = "30 fps \xC2\xB7 12.3 Mbps \xC2\xB7 4 ms";
  const std::vector<Case> cases = {
      {"the whole picture changed", [&](int f) { img->Update((f % 2 ? b : a).data(), 1920 * 4, {{{0, 0}, {1920, 1080}}}); }},
      {"a 256x256 square of it changed",
       [&](int f) { img->Update((f % 2 ? b : a).data(), 1920 * 4, {{{800, 400}, {1056, 656}}}); }},
      {"only the bar's text changed", [&](int f) { barText = std::to_string(f % 60) + " fps \xC2\xB7 12.3 Mbps \xC2\xB7 4 ms"; }},
      {"nothing changed", [](int) {}},
      {"reference: a frame that only clears the window", [](int) {}, false},
      {"limited frames: the whole picture changed, put straight",
       [&](int f) { img->Update((f % 2 ? b : a).data(), 1920 * 4, {{{0, 0}, {1920, 1080}}}); }, true,
       ui::Rect{{0, 40}, {1280, 760}}},
      {"limited frames: a 256x256 square of it changed, put straight",
       [&](int f) { img->Update((f % 2 ? b : a).data(), 1920 * 4, {{{800, 400}, {1056, 656}}}); }, true,
       ui::Rect{{531, 305}, {706, 480}}},
  };
  ui::RunToolkit([&] {
    ui::WindowOptions o;
    o.title = "picture bench";
    o.widthDp = 1280;
    o.heightDp = 800;
    o.scale = 1;
    auto w = ui::Window::Open(o);
    if (!w.ok()) {
      std::fprintf(stderr, "window: %s\n", w.error().Message().c_str());
      return;
    }
    ui::Theme th = ui::newTheme();
    for (const Case& c : cases) {
      double start = 0;
      for (int f = 0; f < kFrames + 10; f++) {
        if (f == 10) start = cpuMs();
        c.change(f);
        (*w)->Invalidate();
        if ((*w)->NextEvent() != ui::Window::EventKind::Frame) return;
        ui::FrameEvent& fe = (*w)->Frame();
        const ui::Ctx& ctx = fe.Context();
        if (c.picture) {
          ui::fillRounded(ctx, {1280, 800}, ui::rgb(0x000000), 0);
          ui::fillRounded(ctx, {1280, 40}, ui::pal().Card(), 0);
          ui::Ctx text = ctx;
          text.origin = {400, 12};
          ui::label(th, ui::pal().Muted(), barText, 12)(text);
          ctx.Draw([&](const ui::Ctx& in) { return ui::image(in, img, {1280, 720}, c.put.has_value()); },
                   ui::Constraints::Exact({1280, 720}), {0, 40});
        }
        if (c.put) {
          fe.LimitDamage({});
          fe.PutScaled(img, {{0, 40}, {1280, 760}}, *c.put);
        }
        fe.Present();
      }
      const double per = (cpuMs() - start) / kFrames;
      std::printf("  %-62s %7.2f ms CPU per frame\n", c.what, per);
    }
  });
  return 0;
}
