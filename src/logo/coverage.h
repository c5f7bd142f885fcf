// The exact-area scan converter under the rasteriser: the signed area that each edge of a
// closed outline sweeps is accumulated per cell of a band of rows, and the running sum along a
// row is the winding-weighted coverage of each cell (non-zero rule: its magnitude, at most 1).
// Between the cells that edges touched the sum stays the same, so a row is read as spans.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::logo {

class Coverage {
 public:
  // A band of `rows` rows of `width` cells.
  Coverage(int width, int rows);

  // One edge, in band coordinates: x within [0, width], y within [0, rows]. Gives the number
  // of cells it touched, the measure of its work.
  uint64_t Line(float x0, float y0, float x1, float y1);

  // Calls mark(row, from, to) for each run of cells [from, to) covered by half or more, then
  // clears the band for the next outline. Gives the number of words of marks it read.
  template <class F>
  uint64_t Resolve(F&& mark);

 private:
  void touch(int row, int cell, float amount);
  // The same amount into each cell of [from, to).
  void spread(int row, int from, int to, float amount);

  int width_, rows_, stride_, words_;
  std::vector<float> acc_;
  std::vector<uint64_t> touched_;  // a bit per cell that holds a change
  // The span of cells touched in any row since the last Resolve: a narrow shape's rows are read
  // over its own width only.
  int minCell_, maxCell_ = -1;
};

template <class F>
uint64_t Coverage::Resolve(F&& mark) {
  // |sum| >= 0.5 is a coverage byte (round(255 |sum|)) of 128 or more.
  auto covered = [](float sum) { return sum >= 0.5f || sum <= -0.5f; };
  const int wFrom = maxCell_ < 0 ? 0 : minCell_ / 64, wTo = maxCell_ < 0 ? 0 : maxCell_ / 64 + 1;
  minCell_ = stride_;
  maxCell_ = -1;
  for (int r = 0; r < rows_; ++r) {
    float* a = &acc_[size_t(r) * stride_];
    uint64_t* bits = &touched_[size_t(r) * words_];
    float sum = 0;
    int from = -1, to = -1;  // the run being gathered
    auto run = [&](int x0, int x1) {
      x1 = x1 < width_ ? x1 : width_;
      if (x0 >= x1) return;
      if (x0 == to) {
        to = x1;
        return;
      }
      if (from >= 0) mark(r, from, to);
      from = x0;
      to = x1;
    };
    int pos = 0;
    for (int w = wFrom; w < wTo; ++w) {
      while (bits[w]) {
        const int cell = w * 64 + std::countr_zero(bits[w]);
        bits[w] &= bits[w] - 1;
        if (covered(sum)) run(pos, cell);  // untouched cells keep the sum before them
        sum += a[cell];
        a[cell] = 0;
        if (covered(sum)) run(cell, cell + 1);
        pos = cell + 1;
      }
    }
    if (covered(sum)) run(pos, width_);
    if (from >= 0) mark(r, from, to);
  }
  return uint64_t(rows_) * uint64_t(wTo - wFrom + 1);
}

}  // namespace qm::logo
