#include "logo/coverage.h"

#include <algorithm>
#include <cmath>

namespace qm::logo {

Coverage::Coverage(int width, int rows)
    : width_(width),
      rows_(rows),
      stride_(width + 2),
      words_((width + 2 + 63) / 64),
      acc_(size_t(rows) * (width + 2)),
      touched_(size_t(rows) * words_),
      minCell_(stride_) {}

void Coverage::touch(int row, int cell, float amount) {
  acc_[size_t(row) * stride_ + size_t(cell)] += amount;
  minCell_ = std::min(minCell_, cell);
  maxCell_ = std::max(maxCell_, cell);
  touched_[size_t(row) * words_ + size_t(cell) / 64] |= uint64_t(1) << (cell % 64);
}

void Coverage::spread(int row, int from, int to, float amount) {
  if (from >= to) return;
  float* a = &acc_[size_t(row) * stride_];
  for (int i = from; i < to; ++i) a[i] += amount;
  minCell_ = std::min(minCell_, from);
  maxCell_ = std::max(maxCell_, to - 1);
  uint64_t* bits = &touched_[size_t(row) * words_];
  for (int w = from / 64; w <= (to - 1) / 64; ++w) {
    const int lo = std::max(from - w * 64, 0), hi = std::min(to - w * 64, 64);
    bits[w] |= (hi - lo == 64 ? ~uint64_t(0) : ((uint64_t(1) << (hi - lo)) - 1)) << lo;
  }
}

uint64_t Coverage::Line(float x0, float y0, float x1, float y1) {
  if (y0 == y1) return 0;
  uint64_t cells = 0;
  float dir = 1;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    dir = -1;
  }
  const float w = float(width_);
  y0 = std::clamp(y0, 0.f, float(rows_));
  y1 = std::clamp(y1, 0.f, float(rows_));
  const float dxdy = (x1 - x0) / (y1 - y0);
  float x = std::clamp(x0, 0.f, w);
  const int first = int(y0), last = std::min(rows_, int(std::ceil(y1)));
  for (int row = first; row < last; ++row) {
    const float top = std::max(float(row), y0), bottom = std::min(float(row + 1), y1);
    if (bottom <= top) continue;
    const float dy = bottom - top;
    const float xn = std::clamp(row + 1 >= y1 ? x1 : x + dxdy * dy, 0.f, w);
    const float d = dy * dir;  // this row's share of the edge, signed by its direction
    const float xl = std::min(x, xn), xr = std::max(x, xn);
    const int il = int(xl);
    const int ir = int(std::ceil(xr));
    cells += uint64_t(ir - il) + 2;
    if (ir <= il + 1) {
      // Within one cell: the area left of the edge's mean x stays in it, the rest carries on.
      const float f = (x + xn) / 2 - float(il);
      touch(row, il, d * (1 - f));
      touch(row, il + 1, d * f);
    } else {
      // Across cells: a triangle in the first, a trapezoid per cell between, the rest after.
      const float inv = 1 / (xr - xl);
      const float fl = xl - float(il);
      const float aFirst = 0.5f * inv * (1 - fl) * (1 - fl);
      const float fr = xr - float(ir - 1);
      const float aLast = 0.5f * inv * fr * fr;
      touch(row, il, d * aFirst);
      if (ir == il + 2) {
        touch(row, il + 1, d * (1 - aFirst - aLast));
      } else {
        const float aSecond = inv * (1.5f - fl);
        touch(row, il + 1, d * (aSecond - aFirst));
        spread(row, il + 2, ir - 1, d * inv);
        const float before = aSecond + float(ir - il - 3) * inv;
        touch(row, ir - 1, d * (1 - before - aLast));
      }
      touch(row, ir, d * aLast);
    }
    x = xn;
  }
  return cells;
}

}  // namespace qm::logo
