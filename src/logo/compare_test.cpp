// The rasteriser against an independent renderer: librsvg's rsvg-convert draws the same
// documents, and the two pictures must agree on every pixel either of them covers.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <filesystem>

#include "logo/logo.h"
#include "logo/raster.h"
#include "support/process.h"

namespace qm::logo {
namespace {

// The bound on the peak signal-to-noise ratio of the premultiplied RGBA values over the pixels
// that either picture covers. Edges differ by a sample's worth of coverage at most, and a
// sample is covered whole or not at all, so the pictures are close but never equal.
constexpr double kMinPSNR = 33;

struct Doc {
  const char* name;
  std::string text;
};

std::string svg(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">" + body + "</svg>";
}

std::vector<Doc> docs() {
  return {
      {"mark", std::string(Embedded())},
      {"ring", svg("<path fill=\"#C8283C\" d=\"M50 5A45 45 0 1 1 49.99 5ZM50 25A25 25 0 1 0 50.01 25Z\"/>")},
      {"ellipses", svg("<path fill=\"#14804A\" d=\"M10 50A40 20 30 0 1 90 50A40 20 30 0 1 10 50Z\"/>"
                       "<path fill=\"#9A6200\" d=\"M20 20 a 30 10 -20 1 0 60 40 z\"/>")},
      {"curves", svg("<g fill=\"#0067D6\"><path d=\"M5 95 Q50 -40 95 95 Z\"/></g>"
                     "<path fill=\"#E2B24C\" d=\"M10 60 C30 10 70 110 90 40 L90 90 H10 Z\"/>")},
      {"groups", svg("<g transform=\"translate(50 0) scale(0.5)\"><path fill=\"#47627B\" d=\"M0 0H100V100H0Z\"/>"
                     "<g transform=\"scale(0.5 1)\" fill=\"#FFFFFF\"><path d=\"M20 20H180V80H20Z\"/></g></g>"
                     "<path fill=\"#0A2843\" d=\"m10 60 l30 0 l-15 30 z m40 0 h30 v30 h-30 z\"/>")},
      {"open", svg("<path fill=\"#007EFF\" d=\"M10 10 L90 10 L50 90 M60 60 L95 95 L60 95\"/>")},
  };
}

struct Pic {
  int px = 0;
  std::vector<uint8_t> rgba;
};

Pic rsvg(const std::string& dir, const Doc& d, int px) {
  const std::string in = dir + "/" + d.name + ".svg", out = dir + "/" + d.name + "-" + std::to_string(px) + ".png";
  test::WriteFile(in, d.text);
  auto r = test::RunProgram({"rsvg-convert", "-w", std::to_string(px), "-h", std::to_string(px), "-f", "png", "-o", out, in});
  EXPECT_EQ(r.status, 0) << "rsvg-convert (Debian's librsvg2-bin, from scripts/install-deps): " << r.err;
  int w = 0, h = 0, ch = 0;
  uint8_t* data = stbi_load(out.c_str(), &w, &h, &ch, 4);
  if (!data) {
    ADD_FAILURE() << "cannot read " << out;
    return {};
  }
  Pic p{px, std::vector<uint8_t>(data, data + size_t(w) * h * 4)};
  stbi_image_free(data);
  EXPECT_EQ(w, px);
  EXPECT_EQ(h, px);
  return p;
}

// PSNR over the pixels that either picture covers, on premultiplied values.
double psnr(const Pic& a, const Pic& b, size_t* covered) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
    if (a.rgba[i + 3] == 0 && b.rgba[i + 3] == 0) continue;
    for (int c = 0; c < 4; ++c) {
      auto pre = [&](const Pic& p) { return c == 3 ? double(p.rgba[i + 3]) : p.rgba[i + c] * p.rgba[i + 3] / 255.0; };
      const double d = pre(a) - pre(b);
      sum += d * d;
    }
    ++n;
  }
  *covered = n;
  if (n == 0 || sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / (4.0 * n)));
}

TEST(CompareWithLibrsvg, SubsetDocumentsAgreeOnTheCoveredPixels) {
  test::TempDir dir;
#ifdef QM_RENDERS_DIR
  const std::string keep = std::string(QM_RENDERS_DIR);
  std::filesystem::create_directories(keep);
#endif
  for (const Doc& d : docs()) {
    auto logo = Parse(d.text);
    ASSERT_TRUE(logo.ok()) << d.name << ": " << logo.error().Message();
    for (int px : {64, 256}) {
      auto ours = Raster(logo->Shapes, px, logo->Size);
      ASSERT_TRUE(ours.ok()) << ours.error().Message();
      Pic theirs = rsvg(dir.path(), d, px);
      size_t covered = 0;
      const double db = psnr(Pic{px, ours->RGBA}, theirs, &covered);
      std::printf("%-9s %3d px: PSNR %.1f dB over %zu covered pixels\n", d.name, px, db, covered);
      EXPECT_GE(db, kMinPSNR) << d.name << " at " << px;
      EXPECT_GT(covered, size_t(px) * px / 20) << d.name;
#ifdef QM_RENDERS_DIR
      const std::string base = keep + "/logo-compare-" + d.name + "-" + std::to_string(px);
      stbi_write_png((base + "-ours.png").c_str(), px, px, 4, ours->RGBA.data(), px * 4);
      stbi_write_png((base + "-librsvg.png").c_str(), px, px, 4, theirs.rgba.data(), px * 4);
#endif
    }
  }
}

}  // namespace
}  // namespace qm::logo
