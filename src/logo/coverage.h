// The exact-area scan converter under the rasteriser: the signed area that each edge of a
// closed outline sweeps is accumulated per cell of a band of rows, and the running sum along a
// row is the winding-weighted coverage of each cell (non-zero rule: its magnitude, at most 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::logo {

class Coverage {
 public:
  // A band of `rows` rows of `width` cells.
  Coverage(int width, int rows);

  // One edge, in band coordinates: x within [0, width], y within [0, rows].
  void Line(float x0, float y0, float x1, float y1);

  // Calls mark(row, x) for each cell covered by half or more, then clears the band for the next
  // outline.
  template <class F>
  void Resolve(F&& mark);

 private:
  int width_, rows_, stride_;
  std::vector<float> acc_;
  int lo_, hi_;  // the cells touched since the last Resolve
};

template <class F>
void Coverage::Resolve(F&& mark) {
  if (lo_ > hi_) return;
  for (int r = 0; r < rows_; ++r) {
    float* a = &acc_[size_t(r) * stride_];
    float sum = 0;
    for (int x = lo_; x <= hi_; ++x) {
      sum += a[x];
      a[x] = 0;
      // |sum| >= 0.5 is a coverage byte (round(255 |sum|)) of 128 or more.
      if (x < width_ && (sum >= 0.5f || sum <= -0.5f)) mark(r, x);
    }
  }
  lo_ = stride_;
  hi_ = -1;
}

}  // namespace qm::logo
