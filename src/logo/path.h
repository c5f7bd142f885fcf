// Path data of the subset (M L H V C Q A Z, absolute and relative) and the arcs of it, turned
// into segments under a group's matrix. Used by the reader; open to tests.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "logo/logo.h"

namespace qm::logo {

// (x, y) -> (a x + c y + e, b x + d y + f), in 64-bit arithmetic.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  // This matrix after `t`: t acts on a point first.
  Affine Then(const Affine& t) const;
  // The point mapped and stored in 32 bits; false when it does not fit in a float.
  bool Map(double x, double y, Point* out) const;
};

// Reads path data, appending its segments mapped through `m`.
Error parsePath(std::string_view d, const Affine& m, std::vector<Seg>& out);

// The arc from (x1, y1) to (x2, y2) as cubic segments, one per started quarter turn, mapped
// through `m`; the last ends exactly at (x2, y2). Radii too small for the end points are scaled
// up; an arc to its own start adds nothing; a zero radius gives one straight cubic.
Error arcToCubics(bool large, bool sweep, double rx, double ry, double phiDeg, double x1, double y1, double x2,
                  double y2, const Affine& m, std::vector<Seg>& out);

// A float of the subset's numbers (decimal, optional sign and exponent), finite in 64 bits.
bool ParseNumber(std::string_view s, double* out);

}  // namespace qm::logo
