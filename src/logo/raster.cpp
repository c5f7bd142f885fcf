#include "logo/raster.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "base/format.h"
#include "logo/coverage.h"

namespace qm::logo {

int SamplesPerPixel(int px) { return std::clamp(1024 / std::max(px, 1), 4, 16); }

namespace {

// What one picture may cost, in steps of about the cost of filling one sample: cutting curves
// and lines is dearer, the cells that edges touch and the visits to a shape's row a little.
// Thirty-two steps a sample is room for drawings that cover the picture many times over; what
// needs more is refused instead of taking minutes. The edges are all held at once (16 bytes
// each), so they have a bound of their own.
constexpr uint64_t kWorkPerSample = 32;
constexpr uint64_t kWorkFloor = uint64_t(1) << 20;  // small pictures still draw detailed shapes
constexpr uint64_t kCutCost = 16;                    // one curve halved, or one line clipped
constexpr uint64_t kCellCost = 4;                    // one cell an edge touches in a sample row
constexpr uint64_t kVisitCost = 4;                   // one shape looked at in one pixel row
constexpr size_t kMaxEdges = size_t(1) << 18;

struct Work {
  uint64_t steps = 0, limit = 0;
  bool over() const { return steps > limit; }
};

struct Edge {
  float x0, y0, x1, y1;  // in samples, within the grid
  float top() const { return std::min(y0, y1); }
  float bottom() const { return std::max(y0, y1); }
};

// One shape's outline in sample units, clipped to the S x S grid: parts above and below it are
// dropped (they cover nothing inside), parts left of it become vertical at x = 0 (they still
// cover everything to their right), parts right of it vertical at x = S.
class Outline {
 public:
  // The edges go to the end of `pool`, which the outlines of all shapes share.
  Outline(double scale, double side, Work& work, std::vector<Edge>& pool)
      : scale_(scale), s_(side), work_(work), edges_(pool), begin_(pool.size()) {}

  void Add(const Seg& seg) {
    if (over()) return;
    auto at = [&](int i) { return P{seg.P[i].X * scale_, seg.P[i].Y * scale_}; };
    switch (seg.Verb) {
      case VerbMove:
        close();  // a fill closes every subpath
        pen_ = start_ = at(0);
        break;
      case VerbLine:
        line(pen_, at(0));
        pen_ = at(0);
        break;
      case VerbQuad:
        curve({pen_, at(0), at(0), at(1)}, true);
        pen_ = at(1);
        break;
      case VerbCubic:
        curve({pen_, at(0), at(1), at(2)}, false);
        pen_ = at(2);
        break;
      case VerbClose:
        close();
        break;
    }
  }
  // Closes the last subpath and orders the edges by their tops; gives where they lie in the
  // pool.
  std::pair<size_t, size_t> Finish() {
    if (!over()) {
      close();
      std::sort(edges_.begin() + ptrdiff_t(begin_), edges_.end(),
                [](const Edge& a, const Edge& b) { return a.top() < b.top(); });
    }
    return {begin_, edges_.size()};
  }
  bool over() const { return work_.over() || edges_.size() > kMaxEdges; }

 private:
  struct P {
    double x, y;
  };

  void close() {
    line(pen_, start_);
    pen_ = start_;
  }

  // Flattened to within a tenth of a sample. A curve much larger than the grid is halved until
  // its pieces lie near the grid or wholly to one side of it, so only what falls near the
  // picture is cut finely; what still is not near it after kMaxDepth halvings stops at 1024
  // pieces.
  void curve(std::array<P, 4> c, bool quad, int depth = 0) {
    if (over()) return;
    work_.steps += kCutCost;
    double minY = c[0].y, maxY = c[0].y, minX = c[0].x, maxX = c[0].x;
    for (const P& p : c) {
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
      minX = std::min(minX, p.x);
      maxX = std::max(maxX, p.x);
    }
    // Wholly above, below or right of the grid it covers nothing there; wholly left of it, it
    // covers what its chord does: everything right of the rows it crosses.
    if (maxY <= 0 || minY >= s_ || minX >= s_ || maxX <= 0) return line(c[0], c[3]);
    if (depth < kMaxDepth && (minX < -s_ || maxX > 2 * s_ || minY < -s_ || maxY > 2 * s_)) {
      auto mid = [](P a, P b) { return P{(a.x + b.x) / 2, (a.y + b.y) / 2}; };
      if (quad) {
        const P a = mid(c[0], c[1]), b = mid(c[1], c[3]), m = mid(a, b);
        curve({c[0], a, a, m}, true, depth + 1);
        curve({m, b, b, c[3]}, true, depth + 1);
      } else {
        const P a = mid(c[0], c[1]), b = mid(c[1], c[2]), d = mid(c[2], c[3]);
        const P ab = mid(a, b), bd = mid(b, d), m = mid(ab, bd);
        curve({c[0], a, ab, m}, false, depth + 1);
        curve({m, bd, d, c[3]}, false, depth + 1);
      }
      return;
    }
    auto dev = [](P a, P b, P d) { return std::hypot(a.x - 2 * b.x + d.x, a.y - 2 * b.y + d.y); };
    double pieces;
    if (quad) {
      // For a quadratic, c[1] == c[2] is its one control point.
      pieces = std::sqrt(dev(c[0], c[1], c[3]) / (4 * kTolerance));
    } else {
      pieces = std::sqrt(3 * std::max(dev(c[0], c[1], c[2]), dev(c[1], c[2], c[3])) / (4 * kTolerance));
    }
    const int n = pieces < 1024 ? std::max(1, int(std::ceil(pieces))) : 1024;
    P prev = c[0];
    for (int i = 1; i <= n; ++i) {
      const double t = double(i) / n, u = 1 - t;
      P p;
      if (i == n) {
        p = c[3];
      } else if (quad) {
        p = {u * u * c[0].x + 2 * u * t * c[1].x + t * t * c[3].x, u * u * c[0].y + 2 * u * t * c[1].y + t * t * c[3].y};
      } else {
        const double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
        p = {b0 * c[0].x + b1 * c[1].x + b2 * c[2].x + b3 * c[3].x, b0 * c[0].y + b1 * c[1].y + b2 * c[2].y + b3 * c[3].y};
      }
      line(prev, p);
      prev = p;
    }
  }

  void line(P a, P b) {
    work_.steps += kCutCost;
    if (a.y == b.y) return;
    const bool up = a.y > b.y;
    if (up) std::swap(a, b);
    // Clipped by y itself rather than by the line's parameter, which far-out points would
    // round away.
    const double top = std::max(a.y, 0.0), bottom = std::min(b.y, s_);
    if (!(top < bottom)) return;
    const double slope = (b.x - a.x) / (b.y - a.y);  // x per y
    auto xAt = [&](double y) { return y == a.y ? a.x : y == b.y ? b.x : a.x + (y - a.y) * slope; };
    // Cut where it crosses x = 0 and x = S, so each piece lies on one side of each border.
    double cuts[4] = {top, bottom, bottom, bottom};
    int nc = 1;
    if (slope != 0) {
      for (double X : {0.0, s_}) {
        const double y = a.y + (X - a.x) / slope;
        if (y > top && y < bottom) cuts[nc++] = y;
      }
    }
    if (nc == 3 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
    cuts[nc] = bottom;
    for (int i = 0; i < nc; ++i) {
      const float y0 = float(cuts[i]), y1 = float(cuts[i + 1]);
      if (y0 == y1) continue;
      const float x0 = float(std::clamp(xAt(cuts[i]), 0.0, s_)), x1 = float(std::clamp(xAt(cuts[i + 1]), 0.0, s_));
      edges_.push_back(up ? Edge{x1, y1, x0, y0} : Edge{x0, y0, x1, y1});
    }
  }

  static constexpr double kTolerance = 0.1;
  static constexpr int kMaxDepth = 128;  // halvings enough to span the range of floats
  double scale_, s_;
  Work& work_;
  std::vector<Edge>& edges_;
  size_t begin_;
  P pen_{0, 0}, start_{0, 0};
};

Error checkShapes(std::span<const Shape> shapes) {
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (const Seg& s : shapes[i].Path) {
      if (s.Verb > VerbClose) return Errorf("logo: shape %d has a segment of unknown kind %d", i, int(s.Verb));
      for (const Point& p : s.P) {
        if (!std::isfinite(p.X) || !std::isfinite(p.Y)) {
          return Errorf("logo: shape %d has a point that is not a finite number", i);
        }
      }
    }
  }
  return {};
}

}  // namespace

Result<Picture> Raster(std::span<const Shape> shapes, int px, float size) {
  if (px < 1) return Errorf("logo: cannot make a picture of %d pixels", px);
  if (px > kMaxRasterPx) return Errorf("logo: a picture of %d pixels is too large (at most %d)", px, kMaxRasterPx);
  if (!std::isfinite(size) || !(size > 0)) return Errorf("logo: the drawing size must be a positive number, got %v", size);
  QM_RETURN_IF_ERROR(checkShapes(shapes));
  // Each shape is one index in a sample (0: none): later shapes overwrite earlier ones.
  if (shapes.size() >= 0xFFFF) return Errorf("logo: %d shapes are too many to draw", shapes.size());

  const int n = SamplesPerPixel(px);
  const int side = px * n;
  const double scale = double(side) / double(size);
  Work work{.limit = kWorkFloor + kWorkPerSample * uint64_t(side) * uint64_t(side)};
  auto tooMuch = [&] { return Errorf("logo: the shapes take more work than a picture of %d pixels allows", px); };

  // Each shape's edges, ordered by their tops, as a range of one pool.
  std::vector<Edge> pool;
  std::vector<std::pair<size_t, size_t>> ranges(shapes.size());
  for (size_t i = 0; i < shapes.size(); ++i) {
    Outline o(scale, double(side), work, pool);
    for (const Seg& s : shapes[i].Path) o.Add(s);
    ranges[i] = o.Finish();
    if (o.over()) return tooMuch();
  }

  // A shape is looked at from the pixel row where its first edge begins until its last edge
  // has ended: the shapes that begin in each row, in their order.
  std::vector<uint32_t> startsAt(shapes.size()), rowStart(size_t(px) + 1, 0);
  auto firstRow = [&](size_t i) { return std::min(px - 1, int(pool[ranges[i].first].top()) / n); };
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (ranges[i].first < ranges[i].second) ++rowStart[size_t(firstRow(i)) + 1];
  }
  for (int r = 0; r < px; ++r) rowStart[size_t(r) + 1] += rowStart[size_t(r)];
  {
    std::vector<uint32_t> slot(rowStart.begin(), rowStart.end() - 1);
    for (size_t i = 0; i < shapes.size(); ++i) {
      if (ranges[i].first < ranges[i].second) startsAt[slot[size_t(firstRow(i))]++] = uint32_t(i);
    }
  }

  Picture pic{.Px = px, .RGBA = std::vector<uint8_t>(size_t(px) * px * 4)};
  Coverage cov(side, n);
  std::vector<uint16_t> band(size_t(side) * n);  // one pixel row of samples
  std::vector<size_t> next(shapes.size(), 0);
  std::vector<std::vector<Edge>> active(shapes.size());
  std::vector<uint32_t> live, merged;  // the shapes looked at in this row, in their order
  // By sample index: the fill, and whether it counts as covered (alpha not 0).
  std::vector<RGBA> colours(shapes.size() + 1);
  std::vector<uint8_t> counts(shapes.size() + 1, 0);
  for (size_t i = 0; i < shapes.size(); ++i) {
    colours[i + 1] = shapes[i].Fill;
    counts[i + 1] = shapes[i].Fill.A != 0;
    next[i] = ranges[i].first;
  }
  const int n2 = n * n;
  for (int row = 0; row < px; ++row) {
    const float top = float(row * n), bottom = float(row * n + n);
    std::fill(band.begin(), band.end(), uint16_t(0));
    merged.clear();
    std::merge(live.begin(), live.end(), startsAt.begin() + rowStart[size_t(row)],
               startsAt.begin() + rowStart[size_t(row) + 1], std::back_inserter(merged));
    live.swap(merged);
    size_t kept = 0;
    for (const uint32_t i : live) {
      work.steps += kVisitCost;
      const size_t end = ranges[i].second;
      auto& act = active[i];
      std::erase_if(act, [&](const Edge& e) { return e.bottom() <= top; });
      while (next[i] < end && pool[next[i]].top() < bottom) {
        if (pool[next[i]].bottom() > top) act.push_back(pool[next[i]]);
        ++next[i];
      }
      if (act.empty()) {
        if (next[i] < end) live[kept++] = i;  // more edges below: an inner gap of the shape
        continue;
      }
      live[kept++] = i;
      for (const Edge& e : act) {
        // This band's part of the edge.
        const float ya = std::max(e.top(), top), yb = std::min(e.bottom(), bottom);
        if (!(ya < yb)) continue;
        const float dxdy = (e.x1 - e.x0) / (e.y1 - e.y0);
        const float xa = e.x0 + (ya - e.y0) * dxdy, xb = e.x0 + (yb - e.y0) * dxdy;
        const float lo = std::min(e.x0, e.x1), hi = std::max(e.x0, e.x1);
        const float ca = std::clamp(xa, lo, hi), cb = std::clamp(xb, lo, hi);
        if (e.y0 < e.y1) {
          work.steps += kCellCost * cov.Line(ca, ya - top, cb, yb - top);
        } else {
          work.steps += kCellCost * cov.Line(cb, yb - top, ca, ya - top);
        }
        if (work.over()) return tooMuch();
      }
      const uint16_t mark = uint16_t(i + 1);
      const uint64_t read = cov.Resolve([&](int r, int from, int to) {
        work.steps += uint64_t(to - from);
        std::fill(band.begin() + ptrdiff_t(size_t(r) * side + from), band.begin() + ptrdiff_t(size_t(r) * side + to), mark);
      });
      work.steps += read;
      if (work.over()) return tooMuch();
    }
    live.resize(kept);

    uint8_t* out = &pic.RGBA[size_t(row) * px * 4];
    for (int x = 0; x < px; ++x) {
      const uint16_t* block = &band[size_t(x) * n];
      // Most blocks lie inside one shape or outside all: one index throughout.
      const uint16_t first = block[0];
      bool uniform = true;
      for (int sy = 0; sy < n && uniform; ++sy) {
        const uint16_t* s = block + size_t(sy) * side;
        uint16_t diff = 0;
        for (int sx = 0; sx < n; ++sx) diff |= uint16_t(s[sx] ^ first);
        uniform = diff == 0;
      }
      uint32_t m = 0, r = 0, g = 0, b = 0;
      if (uniform) {
        if (counts[first]) {
          m = uint32_t(n2);
          r = m * colours[first].R;
          g = m * colours[first].G;
          b = m * colours[first].B;
        }
      } else {
        for (int sy = 0; sy < n; ++sy) {
          const uint16_t* s = block + size_t(sy) * side;
          for (int sx = 0; sx < n; ++sx) {
            const uint16_t k = s[sx];
            if (!counts[k]) continue;
            ++m;
            r += colours[k].R;
            g += colours[k].G;
            b += colours[k].B;
          }
        }
      }
      if (m == 0) continue;
      out[x * 4 + 0] = uint8_t((r + m / 2) / m);
      out[x * 4 + 1] = uint8_t((g + m / 2) / m);
      out[x * 4 + 2] = uint8_t((b + m / 2) / m);
      out[x * 4 + 3] = uint8_t((uint32_t(n2 / 2) + 255 * m) / uint32_t(n2));
    }
  }
  return pic;
}

}  // namespace qm::logo
