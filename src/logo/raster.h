// The supersampling rasteriser of the brand mark: shapes in, a straight-alpha RGBA picture out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "logo/logo.h"

namespace qm::logo {

struct Picture {
  int Px = 0;                 // the picture is Px x Px
  std::vector<uint8_t> RGBA;  // rows top to bottom, 4 bytes a pixel, straight alpha
};

// The largest picture Raster makes. The sample grid is drawn a pixel row at a time, so what it
// holds is the picture itself (64 MiB at this size), one row of samples and the shapes' edges
// (at most 4 MiB).
inline constexpr int kMaxRasterPx = 4096;

// Samples per pixel along each axis: 1024 / px, kept between 4 and 16.
int SamplesPerPixel(int px);

// A px x px picture of the shapes, whose coordinates run from 0 to size on both axes. Each
// sample takes the fill of the last shape that covers at least half of it (non-zero winding);
// a pixel's colour is the mean of its covered samples and its alpha their share. Shapes that
// would take more work than a few dozen passes over the sample grid are refused.
Result<Picture> Raster(std::span<const Shape> shapes, int px, float size);

}  // namespace qm::logo
