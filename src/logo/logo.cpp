#include "logo/logo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::logo {

namespace {

// Four cubic quarter arcs from (cx + r, cy), clockwise on screen, then a close.
std::vector<Seg> circle(float cx, float cy, float r) {
  const float k = 0.5522848f * r;  // 4/3 (sqrt 2 - 1): a quarter arc's control distance
  auto cubic = [](Point c1, Point c2, Point to) { return Seg{.Verb = VerbCubic, .P = {c1, c2, to}}; };
  return {
      Seg{.Verb = VerbMove, .P = {Point{cx + r, cy}}},
      cubic({cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}),
      cubic({cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy}),
      cubic({cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r}),
      cubic({cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy}),
      Seg{.Verb = VerbClose},
  };
}

Point endPoint(const Seg& s) {
  switch (s.Verb) {
    case VerbQuad: return s.P[1];
    case VerbCubic: return s.P[2];
    default: return s.P[0];
  }
}

}  // namespace

float Logo::Radius() const {
  const double c = double(Size) / 2;
  double best = 0;
  for (const Shape& sh : Shapes) {
    for (const Seg& s : sh.Path) {
      if (s.Verb == VerbClose) continue;
      const Point p = endPoint(s);
      best = std::max(best, std::hypot(double(p.X) - c, double(p.Y) - c));
    }
  }
  return float(std::min(best, double(std::numeric_limits<float>::max())));
}

std::vector<Shape> Logo::WithBacking() const {
  std::vector<Shape> out;
  out.reserve(Shapes.size() + 1);
  out.push_back(Shape{.Fill = {255, 255, 255, 255}, .Path = circle(Size / 2, Size / 2, Radius() - 1)});
  out.insert(out.end(), Shapes.begin(), Shapes.end());
  return out;
}

}  // namespace qm::logo
