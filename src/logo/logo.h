// The brand mark's reader: a strict subset of SVG (one fill colour per path, translations and
// scalings, the usual path commands), turned into shapes that the rasteriser draws. Anything
// outside the subset is refused with a "logo: " text instead of being drawn wrongly.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::logo {

// The kind of one path segment.
using Verb = uint8_t;
inline constexpr Verb VerbMove = 0;   // starts a subpath at P[0]
inline constexpr Verb VerbLine = 1;   // a straight line to P[0]
inline constexpr Verb VerbQuad = 2;   // control P[0], to P[1]
inline constexpr Verb VerbCubic = 3;  // controls P[0] and P[1], to P[2]
inline constexpr Verb VerbClose = 4;  // back to the subpath's start; no points

// In the logo's own units (the viewBox), origin top left, y down.
struct Point {
  float X = 0;
  float Y = 0;
  bool operator==(const Point&) const = default;
};

// Points beyond those the verb needs are zero.
struct Seg {
  logo::Verb Verb = VerbMove;
  std::array<Point, 3> P{};
  bool operator==(const Seg&) const = default;
};

// Straight (not premultiplied) alpha.
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const RGBA&) const = default;
};

struct Shape {
  RGBA Fill;
  std::vector<Seg> Path;
};

struct Logo {
  float Size = 0;             // the side of the square viewBox
  std::vector<Shape> Shapes;  // in document order: later shapes lie on top

  // The largest distance from the centre to the end point of any segment but a close; 0 when
  // there are none.
  float Radius() const;
  // An opaque white disc of radius Radius() - 1 about the centre, then the logo's own shapes.
  std::vector<Shape> WithBacking() const;
};

// Reads an SVG document of the subset.
Result<Logo> Parse(std::span<const uint8_t> data);
Result<Logo> Parse(std::string_view text);

// The embedded brand mark, parsed on first use only; every caller gets that same result.
const Result<Logo>& Get();

// The embedded document itself.
std::string_view Embedded();

}  // namespace qm::logo
