#include "session/pictures.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::bench {
namespace {

struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

struct Canvas {
  int w, h;
  std::vector<uint8_t> px;
  Canvas(int w_, int h_) : w(w_), h(h_), px(size_t(w_) * h_ * 4) {}
  void fill(int x0, int y0, int x1, int y1, uint32_t rgb) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) set(x, y, rgb);
  }
  void set(int x, int y, uint32_t rgb) {
    uint8_t* p = &px[(size_t(y) * w + x) * 4];
    p[0] = rgb & 255;
    p[1] = (rgb >> 8) & 255;
    p[2] = (rgb >> 16) & 255;
    p[3] = 0;
  }
  // Blends `rgb` over the pixel with coverage a (0..255).
  void blend(int x, int y, uint32_t rgb, int a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a == 0) return;
    uint8_t* p = &px[(size_t(y) * w + x) * 4];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * (255 - a) + int((rgb >> (8 * c)) & 255) * a) / 255);
  }
};

// Anti-aliased glyphs of the printable ASCII characters at one pixel size.
class Typeface {
 public:
  Typeface(const std::string& path, int px) {
    if (FT_Init_FreeType(&lib_) != 0) return;
    if (FT_New_Face(lib_, path.c_str(), 0, &face_) != 0) return;
    FT_Set_Pixel_Sizes(face_, 0, px);
    ascent_ = static_cast<int>(face_->size->metrics.ascender >> 6);
    for (int c = 32; c < 127; ++c) {
      if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
      FT_GlyphSlot g = face_->glyph;
      Glyph& out = glyphs_[c - 32];
      out.w = static_cast<int>(g->bitmap.width);
      out.h = static_cast<int>(g->bitmap.rows);
      out.left = g->bitmap_left;
      out.top = g->bitmap_top;
      out.advance = static_cast<int>(g->advance.x >> 6);
      for (int y = 0; y < out.h; ++y)
        out.cover.insert(out.cover.end(), g->bitmap.buffer + y * g->bitmap.pitch,
                         g->bitmap.buffer + y * g->bitmap.pitch + out.w);
    }
    ok_ = true;
  }
  ~Typeface() {
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  bool ok() const { return ok_; }

  // Draws `text` with its baseline at y; gives the x after it.
  int draw(Canvas& c, int x, int y, const std::string& text, uint32_t rgb) const {
    for (char ch : text) {
      if (ch < 32 || ch > 126) continue;
      const Glyph& g = glyphs_[ch - 32];
      for (int gy = 0; gy < g.h; ++gy)
        for (int gx = 0; gx < g.w; ++gx) c.blend(x + g.left + gx, y - g.top + gy, rgb, g.cover[gy * g.w + gx]);
      x += g.advance;
    }
    return x;
  }
  int ascent() const { return ascent_; }

 private:
  struct Glyph {
    int w = 0, h = 0, left = 0, top = 0, advance = 0;
    std::vector<uint8_t> cover;
  };
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::array<Glyph, 95> glyphs_;
  int ascent_ = 0;
  bool ok_ = false;
};

// Smooth value noise in 0..1 at (x, y), lattice spacing 1.
double noise(double x, double y, uint32_t seed) {
  auto lattice = [seed](int i, int j) {
    uint32_t h = static_cast<uint32_t>(i) * 374761393u + static_cast<uint32_t>(j) * 668265263u + seed * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return ((h ^ (h >> 16)) & 0xffff) / 65535.0;
  };
  int i = static_cast<int>(std::floor(x)), j = static_cast<int>(std::floor(y));
  double fx = x - i, fy = y - j;
  fx = fx * fx * (3 - 2 * fx);
  fy = fy * fy * (3 - 2 * fy);
  double a = lattice(i, j), b = lattice(i + 1, j), c = lattice(i, j + 1), d = lattice(i + 1, j + 1);
  return (a + (b - a) * fx) * (1 - fy) + (c + (d - c) * fx) * fy;
}

double fbm(double x, double y, uint32_t seed) {
  double sum = 0, amp = 0.5;
  for (int o = 0; o < 5; ++o) {
    sum += amp * noise(x, y, seed + o);
    x *= 2.03;
    y *= 2.03;
    amp *= 0.5;
  }
  return sum;
}

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

std::vector<uint8_t> TextPicture(int w, int h, const std::string& font, int seed) {
  Typeface face(font, 15);
  if (!face.ok()) return {};
  static const char* words[] = {"const",  "auto",   "return", "if",     "for",   "while",  "std::vector", "size_t",
                                "frame",  "tiles",  "encode", "width",  "height", "pixels", "session",    "viewer",
                                "Error",  "Result", "int",    "bool",   "true",  "false",  "nullptr",    "rects",
                                "update", "quality", "level", "display", "stream", "conn",  "Send",       "Recv"};
  const uint32_t keyword = 0x0033b3, type = 0x267f99, plain = 0x1e1e1e, comment = 0x6a9955, number = 0x098658;
  Rng r{static_cast<uint32_t>(seed) * 2654435761u + 1};
  Canvas c(w, h);
  c.fill(0, 0, w, h, 0xffffff);
  c.fill(0, 0, w, 34, 0x2d2d30);  // title bar
  face.draw(c, 16, 23, "session.cpp - editor", 0xe0e0e0);
  c.fill(0, 34, 56, h, 0xf3f3f3);  // gutter
  const int lineH = 20;
  for (int line = 0, y = 34 + face.ascent() + 4; y < h - 4; ++line, y += lineH) {
    face.draw(c, 8, y, std::to_string(line + 1 + seed * 100), 0x9a9a9a);
    int x = 72 + 18 * r.below(5);
    if (r.below(7) == 0) {
      face.draw(c, x, y, "// " + std::string(words[r.below(32)]) + " " + words[r.below(32)] + " " + words[r.below(32)], comment);
      continue;
    }
    for (int n = 3 + r.below(12); n > 0 && x < w - 200; --n) {
      int k = r.below(32);
      uint32_t colour = k < 7 ? keyword : k < 12 ? type : plain;
      std::string word = words[k];
      if (r.below(9) == 0) {
        word = std::to_string(r.below(100000));
        colour = number;
      }
      x = face.draw(c, x, y, word + (r.below(4) == 0 ? "(" : r.below(3) == 0 ? ", " : " "), colour);
    }
  }
  return std::move(c.px);
}

std::vector<uint8_t> PhotoPicture(int w, int h, int seed) {
  Canvas c(w, h);
  Rng grain{static_cast<uint32_t>(seed) * 747796405u + 7};
  const uint32_t s = static_cast<uint32_t>(seed) * 1013u;
  const double horizon = h * (0.45 + 0.1 * noise(seed, 0.5, s));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double r, g, b;
      double ridge = horizon + 120 * (fbm(x / 400.0, seed, s + 11) - 0.5);
      if (y < ridge) {  // sky with clouds
        double t = y / ridge;
        double cloud = std::max(0.0, fbm(x / 300.0, y / 120.0, s + 3) - 0.45) * 2.2;
        r = 70 + 110 * t + 140 * cloud;
        g = 120 + 90 * t + 130 * cloud;
        b = 200 + 40 * t + 40 * cloud;
      } else {  // hills with texture
        double t = (y - ridge) / (h - ridge + 1);
        double tex = fbm(x / 60.0, y / 40.0, s + 5);
        double shade = fbm(x / 500.0, y / 300.0, s + 9);
        r = 40 + 90 * tex + 60 * shade - 30 * t;
        g = 70 + 110 * tex + 50 * shade - 20 * t;
        b = 30 + 50 * tex + 20 * shade;
      }
      int n = grain.below(17) - 8;  // sensor grain
      c.px[(size_t(y) * w + x) * 4 + 0] = clamp8(b + n);
      c.px[(size_t(y) * w + x) * 4 + 1] = clamp8(g + n);
      c.px[(size_t(y) * w + x) * 4 + 2] = clamp8(r + n);
    }
  }
  // Out-of-focus lights.
  Rng spots{static_cast<uint32_t>(seed) * 2891336453u + 3};
  for (int i = 0; i < 24; ++i) {
    int cx = spots.below(w), cy = spots.below(h), rad = 20 + spots.below(70);
    uint32_t colour = 0xfff0c0 ^ (spots.next() & 0x203f7f);
    for (int y = cy - rad; y <= cy + rad; ++y)
      for (int x = cx - rad; x <= cx + rad; ++x) {
        double d = std::hypot(x - cx, y - cy) / rad;
        if (d < 1) c.blend(x, y, colour, static_cast<int>(90 * (1 - d * d)));
      }
  }
  return std::move(c.px);
}

}  // namespace qm::bench
