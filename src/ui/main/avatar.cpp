#include "ui/main/avatar.h"

#include <imgui.h>
#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <vector>

#include "base/utf8.h"
#include "ui/kit/frame.h"

namespace qm::ui {

namespace {

constexpr float kPi = 3.14159265358979f;

// glibc's alphabetic class of the C.UTF-8 locale: the letters of every script, and (since the
// digit class is ASCII only) the decimal digits of every script too.
bool letterOrDigit(char32_t r) {
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc && iswalpha_l(wint_t(r), loc);
}

Color faded(const Ctx& ctx, Color c) { return ctx.disabled ? c.Faded(0.6f) : c; }

using Poly = std::vector<ImVec2>;

// The ellipse inside the box from a to b, as a polygon (clockwise on screen).
Poly ellipse(ImVec2 a, ImVec2 b, int n = 48) {
  Poly p;
  const float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2, rx = (b.x - a.x) / 2, ry = (b.y - a.y) / 2;
  for (int i = 0; i < n; i++) {
    float t = 2 * kPi * float(i) / float(n);
    p.emplace_back(cx + rx * std::cos(t), cy + ry * std::sin(t));
  }
  return p;
}

// The part of the convex polygon `subject` inside the convex polygon `clip` (both clockwise on
// screen): Sutherland-Hodgman, one edge of the clip at a time.
Poly clipped(Poly subject, const Poly& clip) {
  auto inside = [](ImVec2 a, ImVec2 b, ImVec2 p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) >= 0; };
  auto cross = [](ImVec2 a, ImVec2 b, ImVec2 p, ImVec2 q) {
    float a1 = b.y - a.y, b1 = a.x - b.x, c1 = a1 * a.x + b1 * a.y;
    float a2 = q.y - p.y, b2 = p.x - q.x, c2 = a2 * p.x + b2 * p.y;
    float d = a1 * b2 - a2 * b1;
    if (std::fabs(d) < 1e-6f) return p;
    return ImVec2((b2 * c1 - b1 * c2) / d, (a1 * c2 - a2 * c1) / d);
  };
  for (size_t i = 0; i < clip.size() && !subject.empty(); i++) {
    ImVec2 a = clip[i], b = clip[(i + 1) % clip.size()];
    Poly out;
    for (size_t j = 0; j < subject.size(); j++) {
      ImVec2 p = subject[j], q = subject[(j + 1) % subject.size()];
      bool pin = inside(a, b, p), qin = inside(a, b, q);
      if (pin) out.push_back(p);
      if (pin != qin) out.push_back(cross(a, b, p, q));
    }
    subject = std::move(out);
  }
  return subject;
}

void fill(ImDrawList* dl, const Poly& p, Color c) {
  if (p.size() >= 3) dl->AddConvexPolyFilled(p.data(), int(p.size()), c.Packed());
}

// The rounded rectangle from a to b (corner radius r) as a polygon, each point turned by
// `angle` about `about`.
Poly turnedRoundedRect(ImVec2 a, ImVec2 b, float r, float angle, ImVec2 about) {
  Poly p;
  const ImVec2 corners[4] = {{b.x - r, a.y + r}, {b.x - r, b.y - r}, {a.x + r, b.y - r}, {a.x + r, a.y + r}};
  const float start[4] = {-kPi / 2, 0, kPi / 2, kPi};
  const float cs = std::cos(angle), sn = std::sin(angle);
  for (int k = 0; k < 4; k++) {
    for (int i = 0; i <= 4; i++) {
      float t = start[k] + kPi / 2 * float(i) / 4;
      float x = corners[k].x + r * std::cos(t) - about.x, y = corners[k].y + r * std::sin(t) - about.y;
      p.emplace_back(about.x + x * cs - y * sn, about.y + x * sn + y * cs);
    }
  }
  return p;
}

void record(const Ctx& ctx, const char* kind, const std::string& text, Point size, Slot slot) {
  Node n;
  n.kind = kind;
  n.text = text;
  n.rect = ctx.Area(size);
  n.slot = slot;
  n.disabled = ctx.disabled;
  ctx.Record(n);
}

}  // namespace

std::string initialOf(const std::string& text) {
  // White space is neither a letter nor a digit, so the blanks around the text need no trimming.
  for (size_t pos = 0; pos < text.size();) {
    auto [r, n] = Utf8Decode(text, pos);
    if (r != kRuneError && letterOrDigit(r)) return Utf8ToUpper(std::string_view(text).substr(pos, n));
    pos += n;
  }
  return "";
}

Dims avatar(const Ctx& ctx, const Theme& th, const std::string& initial) {
  const int s = ctx.Dp(34);
  const Point size{s, s};
  if (!ctx.drawing() || s <= 0) return {size, 0};
  const Palette& p = pal();
  ImDrawList* dl = ctx.DrawList();
  const float fs = float(s), ox = float(ctx.origin.x), oy = float(ctx.origin.y);
  const ImVec2 centre(ox + fs / 2, oy + fs / 2);
  const bool letter = Utf8RuneCount(initial) == 1;
  const Color back = letter ? p.Accent() : p.Secondary();
  dl->AddCircleFilled(centre, fs / 2, faded(ctx, back).Packed(), 64);
  if (letter) {
    Label l = label(th, p.OnAccent(), initial, 15);
    l.font.weight = Weight::SemiBold;
    Ctx in = ctx;
    in.cs = Constraints::Exact(size);
    Center(in, l);
  } else {
    // A head and shoulders, the shoulders cut off by the circle.
    auto at = [&](float fx, float fy) { return ImVec2(ox + std::trunc(fx * fs), oy + std::trunc(fy * fs)); };
    const Poly circle = ellipse(ImVec2(ox, oy), ImVec2(ox + fs, oy + fs), 64);
    const Color person = faded(ctx, p.Control());
    fill(dl, clipped(ellipse(at(0.33f, 0.21f), at(0.67f, 0.55f)), circle), person);
    fill(dl, clipped(ellipse(at(0.16f, 0.62f), at(0.84f, 1.3f)), circle), person);
  }
  record(ctx, "avatar", letter ? initial : "", size, back.slot);
  return {size, 0};
}

Dims gear(const Ctx& ctx) {
  const int s = ctx.Dp(20);
  const Point size{s, s};
  if (!ctx.drawing() || s <= 0) return {size, 0};
  const Color c = faded(ctx, pal().Muted());
  ImDrawList* dl = ctx.DrawList();
  const float x = float(s) / 2, ox = float(ctx.origin.x), oy = float(ctx.origin.y);
  const ImVec2 centre(ox + x, oy + x);
  // The ring: the circle inside (f, f)–(s − f, s − f), stroked 0.36 x wide along its path.
  const float f = std::round(0.48f * x);
  dl->AddCircle(centre, (float(s) - 2 * f) / 2, c.Packed(), 48, 0.36f * x);
  // The teeth: a rounded bar from the top edge, turned by k × 45° about the middle.
  const float depth = std::round(0.5f * x), h = std::round(0.2f * x);
  const float r = float(std::max(1, s / 18));
  const ImVec2 a(ox + float(s / 2) - h, oy), b(ox + float(s - s / 2) + h, oy + depth);
  for (int k = 0; k < 8; k++) fill(dl, turnedRoundedRect(a, b, r, float(k) * kPi / 4, centre), c);
  record(ctx, "icon", "gear", size, Slot::Muted);
  return {size, 0};
}

}  // namespace qm::ui
