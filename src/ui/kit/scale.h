// A picture scaled on the processor as OpenGL's linear filter draws a texture stretched over a
// rectangle: each output pixel samples the source at its centre, between the four nearest
// source pixels, clamped at the edges. Fixed point (8-bit weights down, 14-bit across), so a
// result lies within a level per channel of the exact one. Only the part asked for is computed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ui/kit/layout.h"

namespace qm::ui {

class LinearScaler {
 public:
  // RGBA: the source's byte order, alpha scaled with the rest. BGRX: blue, green, red and an
  // opaque fourth byte, as X servers on little-endian machines take 24-bit colour.
  enum class Order { RGBA, BGRX };
  // The code that does the work: plain, or with 128-bit or 256-bit vector instructions. All give
  // the same bytes.
  enum class Path { Plain, SSE2, AVX2 };
  // Whether this processor (and this build) runs `path`; the widest one is what Scale takes.
  static bool Has(Path path);
  static Path Best();

  // Writes the output pixels `part` (clipped to {0,0}-`to`) of `src`, a picture of `from` pixels
  // (RGBA rows `stride` bytes apart), scaled to `to`. `out` is where the part's top-left pixel
  // goes; its rows are `outStride` bytes apart.
  void Scale(const uint8_t* src, size_t stride, Point from, Point to, Rect part, uint8_t* out, size_t outStride,
             Order order);

  // The same on the path given (Plain where this processor lacks it): tests and benchmarks.
  void ScaleWith(Path path, const uint8_t* src, size_t stride, Point from, Point to, Rect part, uint8_t* out,
                 size_t outStride, Order order);
  // The same arithmetic without vector instructions (what the vector code must match exactly).
  void ScalePlain(const uint8_t* src, size_t stride, Point from, Point to, Rect part, uint8_t* out, size_t outStride,
                  Order order) {
    ScaleWith(Path::Plain, src, stride, from, to, part, out, outStride, order);
  }

 private:
  void prepare(Point from, Point to);

  Point from_{-1, -1}, to_{-1, -1};
  // Per output column: the left source column and the right one's weight (of 1 << 14), also as
  // the four pairs of weights the vector code multiplies by. Per output row: the upper source
  // row and the lower one's weight (of 256).
  std::vector<int32_t> col_, row_;
  std::vector<int16_t> colW_, colPairs_, rowW_;
  std::vector<uint16_t> line_;  // one output row's source rows blended, 7 fraction bits
};

}  // namespace qm::ui
