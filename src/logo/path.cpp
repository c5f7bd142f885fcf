#include "logo/path.h"

#include <locale.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>

#include "base/format.h"

namespace qm::logo {

Affine Affine::Then(const Affine& t) const {
  return {a * t.a + c * t.b, b * t.a + d * t.b, a * t.c + c * t.d, b * t.c + d * t.d, a * t.e + c * t.f + e,
          b * t.e + d * t.f + f};
}

bool Affine::Map(double x, double y, Point* out) const {
  const double X = a * x + c * y + e, Y = b * x + d * y + f;
  constexpr double kMax = std::numeric_limits<float>::max();
  // NaN fails both comparisons too.
  if (!(std::abs(X) <= kMax && std::abs(Y) <= kMax)) return false;
  *out = {float(X), float(Y)};
  return true;
}

bool ParseNumber(std::string_view s, double* out) {
  size_t i = 0;
  uint64_t mantissa = 0;  // the digits, while there are at most 19
  size_t count = 0;
  auto digits = [&] {
    size_t from = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (++count <= 19) mantissa = mantissa * 10 + uint64_t(s[i] - '0');
    }
    return i - from;
  };
  const bool negative = !s.empty() && s[0] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = digits(), frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  if (whole + frac == 0) return false;
  bool exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t before = count;
    if (digits() == 0) return false;
    count = before;
  }
  if (i != s.size()) return false;
  if (!exponent && count <= 15) {
    // The usual short number: the digits and the power of ten are both exact doubles, so one
    // division rounds as reading the whole text does.
    static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double v = double(mantissa) / kTens[frac];
    *out = negative ? -v : v;
    return true;
  }
  // strtod_l reads the rest in the C locale whatever the process's is, giving infinity past the
  // double range and zero or a subnormal below it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  const std::string z(s);
  const double v = strtod_l(z.c_str(), nullptr, c);
  if (!std::isfinite(v)) return false;
  *out = v;
  return true;
}

namespace {

Error outOfRange() { return Error::New("logo: path point out of range"); }

// The straight stand-in of an arc: one cubic with its controls at the start and the end.
Error straightCubic(double x1, double y1, double x2, double y2, const Affine& m, std::vector<Seg>& out) {
  Seg s{.Verb = VerbCubic};
  if (!m.Map(x1, y1, &s.P[0]) || !m.Map(x2, y2, &s.P[1]) || !m.Map(x2, y2, &s.P[2])) return outOfRange();
  out.push_back(s);
  return {};
}

}  // namespace

Error arcToCubics(bool large, bool sweep, double rx, double ry, double phiDeg, double x1, double y1, double x2,
                  double y2, const Affine& m, std::vector<Seg>& out) {
  if (x1 == x2 && y1 == y2) return {};
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) return straightCubic(x1, y1, x2, y2, m, out);

  const double phi = phiDeg * std::numbers::pi / 180;
  const double cp = std::cos(phi), sp = std::sin(phi);
  // The half-difference of start and end, turned by -phi.
  const double dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
  const double x1p = cp * dx + sp * dy, y1p = -sp * dx + cp * dy;

  // Lambda = x1'^2/rx^2 + y1'^2/ry^2, by hypot so that huge or tiny radii neither overflow nor
  // underflow on the way.
  double l = std::hypot(x1p / rx, y1p / ry);
  double factor = 0;
  if (l > 1) {
    rx *= l;  // the radius correction: the arc now just reaches both end points
    ry *= l;
  } else if (l > 0) {
    // sqrt(num / den) with num and den divided by rx^2 ry^2: sqrt((1 - Lambda) / Lambda).
    factor = std::sqrt((1 - l) * (1 + l)) / l;
  }
  if (large == sweep) factor = -factor;
  const double cxp = factor * ((rx / ry) * y1p), cyp = factor * (-(ry / rx) * x1p);

  const double ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
  const double wx = -2 * x1p / rx, wy = -2 * y1p / ry;  // v - u, so the cross product keeps small angles
  const double theta1 = std::atan2(uy, ux);
  double dtheta = std::atan2(ux * wy - uy * wx, ux * (ux + wx) + uy * (uy + wy));
  if (!sweep && dtheta > 0) dtheta -= 2 * std::numbers::pi;
  if (sweep && dtheta < 0) dtheta += 2 * std::numbers::pi;
  // Numbers past what doubles carry through this (radii near 1e308, or a chord that vanished
  // beside them) draw the arc as its chord, which is what such an arc looks like.
  if (!std::isfinite(rx) || !std::isfinite(ry) || !std::isfinite(cxp) || !std::isfinite(cyp) ||
      !std::isfinite(theta1) || !std::isfinite(dtheta) || l == 0) {
    return straightCubic(x1, y1, x2, y2, m, out);
  }

  // One piece per started quarter turn; a turn that is a quarter but for rounding is one.
  const int n = std::max(1, int(std::ceil(std::abs(dtheta) / (std::numbers::pi / 2) - 1e-9)));
  const double delta = dtheta / n;
  const double k = 4.0 / 3.0 * std::tan(delta / 4);
  // P(t) measured from the start: rx (cos t - cos t1) and ry (sin t - sin t1) by the sum-to-product
  // forms, exact for the small steps of big arcs where the centre lies far away.
  auto at = [&](double t, double* px, double* py) {
    const double h = std::sin((t - theta1) / 2), mid = (t + theta1) / 2;
    const double ex = -2 * rx * std::sin(mid) * h, ey = 2 * ry * std::cos(mid) * h;
    *px = x1 + ex * cp - ey * sp;
    *py = y1 + ex * sp + ey * cp;
  };
  auto slope = [&](double t, double* qx, double* qy) {
    const double ex = -rx * std::sin(t), ey = ry * std::cos(t);
    *qx = ex * cp - ey * sp;
    *qy = ex * sp + ey * cp;
  };
  double ax = x1, ay = y1;
  for (int i = 0; i < n; ++i) {
    const double a = theta1 + i * delta, b = a + delta;
    double bx = x2, by = y2;
    if (i + 1 < n) at(b, &bx, &by);
    double dax, day, dbx, dby;
    slope(a, &dax, &day);
    slope(b, &dbx, &dby);
    Seg s{.Verb = VerbCubic};
    if (!m.Map(ax + k * dax, ay + k * day, &s.P[0]) || !m.Map(bx - k * dbx, by - k * dby, &s.P[1]) ||
        !m.Map(bx, by, &s.P[2])) {
      return outOfRange();
    }
    out.push_back(s);
    ax = bx;
    ay = by;
  }
  return {};
}

namespace {

constexpr auto kSeparators = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', ','}) t[c] = true;
  return t;
}();
bool isSeparator(char ch) { return kSeparators[uint8_t(ch)]; }
bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

class pathReader {
 public:
  explicit pathReader(std::string_view d) : d_(d) {}

  void skip() {
    while (pos_ < d_.size() && isSeparator(d_[pos_])) ++pos_;
  }
  bool done() {
    skip();
    return pos_ == d_.size();
  }
  // A command letter, consumed; 0 when what follows is not one.
  char command() {
    skip();
    if (pos_ == d_.size()) return 0;
    const char ch = d_[pos_];
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter || ch == 'e' || ch == 'E') return 0;
    ++pos_;
    return ch;
  }
  Error number(double* out) {
    skip();
    const size_t from = pos_;
    size_t i = pos_;
    if (i < d_.size() && (d_[i] == '+' || d_[i] == '-')) ++i;
    bool dot = false;
    while (i < d_.size()) {
      const char ch = d_[i];
      if (isDigit(ch)) {
        ++i;
      } else if (ch == '.' && !dot) {
        dot = true;
        ++i;
      } else if ((ch == 'e' || ch == 'E') && i > from) {
        ++i;
        if (i < d_.size() && (d_[i] == '+' || d_[i] == '-')) ++i;
      } else {
        break;
      }
    }
    if (!ParseNumber(d_.substr(from, i - from), out)) return Errorf("logo: bad number in path near %q", near(from));
    pos_ = i;
    return {};
  }
  Error flag(bool* out) {
    skip();
    if (pos_ < d_.size() && (d_[pos_] == '0' || d_[pos_] == '1')) {
      *out = d_[pos_++] == '1';
      return {};
    }
    return Error::New("logo: bad arc flag in path");
  }
  std::string_view near(size_t from) const { return d_.substr(from, 12); }
  size_t pos() const { return pos_; }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

Error parsePath(std::string_view d, const Affine& m, std::vector<Seg>& out) {
  out.reserve(out.size() + d.size() / 3 + 1);
  pathReader r(d);
  double cx = 0, cy = 0;  // the current point, untransformed
  double sx = 0, sy = 0;  // the current subpath's start
  char prev = 0;
  auto add = [&](Verb v, std::initializer_list<std::pair<double, double>> pts) -> Error {
    Seg s{.Verb = v};
    size_t i = 0;
    for (auto [x, y] : pts) {
      if (!m.Map(x, y, &s.P[i++])) return outOfRange();
    }
    out.push_back(s);
    return {};
  };
  while (!r.done()) {
    char cmd = r.command();
    if (cmd == 0) {
      if (prev == 0) return Error::New("logo: path does not start with a command");
      // A close consumes nothing, so repeating it would never get past these numbers.
      if (prev == 'Z' || prev == 'z') {
        return Errorf("logo: path data after a close command must start with a command, near %q", r.near(r.pos()));
      }
      cmd = prev == 'M' ? 'L' : prev == 'm' ? 'l' : prev;
    }
    const bool rel = cmd >= 'a' && cmd <= 'z';
    const double ox = rel ? cx : 0, oy = rel ? cy : 0;
    auto pair = [&](double* x, double* y) -> Error {
      QM_RETURN_IF_ERROR(r.number(x));
      QM_RETURN_IF_ERROR(r.number(y));
      *x += ox;
      *y += oy;
      return {};
    };
    double x = 0, y = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    switch (cmd) {
      case 'M':
      case 'm':
        QM_RETURN_IF_ERROR(pair(&x, &y));
        QM_RETURN_IF_ERROR(add(VerbMove, {{x, y}}));
        sx = x;
        sy = y;
        break;
      case 'L':
      case 'l':
        QM_RETURN_IF_ERROR(pair(&x, &y));
        QM_RETURN_IF_ERROR(add(VerbLine, {{x, y}}));
        break;
      case 'H':
      case 'h':
        QM_RETURN_IF_ERROR(r.number(&x));
        x += ox;
        y = cy;
        QM_RETURN_IF_ERROR(add(VerbLine, {{x, y}}));
        break;
      case 'V':
      case 'v':
        QM_RETURN_IF_ERROR(r.number(&y));
        y += oy;
        x = cx;
        QM_RETURN_IF_ERROR(add(VerbLine, {{x, y}}));
        break;
      case 'Q':
      case 'q':
        QM_RETURN_IF_ERROR(pair(&x1, &y1));
        QM_RETURN_IF_ERROR(pair(&x, &y));
        QM_RETURN_IF_ERROR(add(VerbQuad, {{x1, y1}, {x, y}}));
        break;
      case 'C':
      case 'c':
        QM_RETURN_IF_ERROR(pair(&x1, &y1));
        QM_RETURN_IF_ERROR(pair(&x2, &y2));
        QM_RETURN_IF_ERROR(pair(&x, &y));
        QM_RETURN_IF_ERROR(add(VerbCubic, {{x1, y1}, {x2, y2}, {x, y}}));
        break;
      case 'A':
      case 'a': {
        double rx, ry, phi;
        bool large, sweep;
        QM_RETURN_IF_ERROR(r.number(&rx));
        QM_RETURN_IF_ERROR(r.number(&ry));
        QM_RETURN_IF_ERROR(r.number(&phi));
        QM_RETURN_IF_ERROR(r.flag(&large));
        QM_RETURN_IF_ERROR(r.flag(&sweep));
        QM_RETURN_IF_ERROR(pair(&x, &y));
        QM_RETURN_IF_ERROR(arcToCubics(large, sweep, rx, ry, phi, cx, cy, x, y, m, out));
        break;
      }
      case 'Z':
      case 'z':
        out.push_back(Seg{.Verb = VerbClose});
        x = sx;
        y = sy;
        break;
      default:
        return Errorf("logo: path command %q is not supported", std::string_view(&cmd, 1));
    }
    cx = x;
    cy = y;
    prev = cmd;
  }
  return {};
}

}  // namespace qm::logo
