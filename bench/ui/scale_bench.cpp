// The processor's linear scaling of a picture, as the session window puts it into its window on a
// software renderer: nanoseconds per output pixel, each path this processor has (256-bit and
// 128-bit vector code, plain code) side by side, for
// the session window's usual case (1920x1080 into 1280x720, in the X server's byte order), an
// upscale, one to one, and a small part of the picture.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ui/kit/scale.h"

using namespace qm;

namespace {

struct Case {
  const char* what;
  ui::Point from, to;
  ui::Rect part;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"1920x1080 into 1280x720, whole", {1920, 1080}, {1280, 720}, {{0, 0}, {1280, 720}}},
      {"1920x1080 into 1280x720, a 171x171 part", {1920, 1080}, {1280, 720}, {{400, 200}, {571, 371}}},
      {"1280x720 into 1920x1080, whole", {1280, 720}, {1920, 1080}, {{0, 0}, {1920, 1080}}},
      {"1280x720 one to one", {1280, 720}, {1280, 720}, {{0, 0}, {1280, 720}}},
  };
  std::vector<uint8_t> src(size_t(1920) * 1080 * 4), out(size_t(1920) * 1080 * 4);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t((i * 2654435761u) >> 13);
  using Path = ui::LinearScaler::Path;
  std::vector<std::pair<Path, const char*>> paths;
  // The widest last: after 256-bit code the processor may run the narrower code slower for a while.
  for (auto [p, name] : {std::pair{Path::Plain, "plain"}, {Path::SSE2, "SSE2"}, {Path::AVX2, "AVX2"}}) {
    if (ui::LinearScaler::Has(p)) paths.push_back({p, name});
  }
  std::printf("%-44s", "ns per output pixel, best of 30");
  for (const auto& p : paths) std::printf(" %9s", p.second);
  std::printf("\n");
  for (const Case& c : cases) {
    std::printf("%-44s", c.what);
    for (const auto& p : paths) {
      double best = 1e30;
      ui::LinearScaler s;
      for (int run = 0; run < 30; run++) {
        const auto t0 = std::chrono::steady_clock::now();
        s.ScaleWith(p.first, src.data(), size_t(c.from.x) * 4, c.from, c.to, c.part, out.data(), size_t(c.to.x) * 4,
                    ui::LinearScaler::Order::BGRX);
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ns / (double(c.part.W()) * double(c.part.H())));
      }
      std::printf(" %9.2f", best);
    }
    std::printf("\n");
  }
  return 0;
}
