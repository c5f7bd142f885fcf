// Documents that once cost the logo reader or its rasteriser far more time or memory than their
// size: seeds of the logo fuzz target, what bench/logo's costly-document figures are taken on,
// and what logo_probe reads for the test of their memory.
// As seeds they are at most 340 KB, the nested groups' size: libFuzzer makes inputs up to its
// largest seed, and reading a megabyte of path data alone takes the instrumented target most of
// its second. The benchmark adds the larger documents that the figures were first taken on.
#pragma once

#include <string>
#include <vector>

namespace qm::logo {

struct CostlyLogo {
  const char* name;
  int px;  // the picture size the figure is taken at
  std::string (*make)();
};

namespace costly {

inline std::string svg(const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">" + body + "</svg>";
}

// Far-off cubics: one that runs far above and below the picture, one that stays in a few of its
// rows but runs far to the left and right, and one that does so across all of its rows.
inline constexpr const char* kFarCubics = "C-1e5 -1e5 1e5 2e5 60 50C-1e5 50 1e5 60 50 50C-1e5 -50 1e5 150 50 50";

inline std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An entity of the document type, nested five deep, that would make 100,000 far-off cubics.
inline std::string entityCubics() {
  std::string dtd = "<!DOCTYPE svg [<!ENTITY a \"C-1e5 50 1e5 60 50 50\">";
  const char* names = "abcdef";
  for (int i = 1; i < 6; ++i) {
    dtd += std::string("<!ENTITY ") + names[i] + " \"" + repeat(std::string("&") + names[i - 1] + ";", 10) + "\">";
  }
  return dtd + "]>" + svg("<path d=\"M50 50&f;\"/>");
}

inline std::string farCubics(size_t triples) { return svg("<path d=\"M50 50" + repeat(kFarCubics, triples) + "\"/>"); }

// Groups nested 240 KB deep under one fill of 100,000 characters.
inline std::string nestedFill() {
  const size_t depth = 240000 / 7;
  return svg("<g fill=\"#" + std::string(99999, '0') + "\">" + repeat("<g>", depth) +
             "<path fill=\"#102030\" d=\"M0 0H100V100Z\"/>" + repeat("</g>", depth) + "</g>");
}

inline std::string fullSquares(size_t n) { return svg(repeat("<path d=\"M0 0H100V100H0Z\"/>", n)); }

// One path of 50,000 lines from the top of the picture to its bottom and back.
inline std::string tallZigzag() { return svg("<path d=\"M0 0" + repeat("h.002V100h.002V0", 12500) + "\"/>"); }

// One path of 50,000 lines across the picture, each within one row of samples.
inline std::string wideZigzag() { return svg("<path d=\"M0 50" + repeat("l100 .001l-100 .001", 12500) + "\"/>"); }

// 10,000 shapes of one sample each, spread over the rows.
inline std::string specks() {
  std::string body;
  for (int i = 0; i < 10000; ++i) body += "<path d=\"M" + std::to_string(i % 97) + " " + std::to_string(i % 89) + "h.1v.1z\"/>";
  return svg(body);
}

}  // namespace costly

inline std::vector<CostlyLogo> CostlyLogos() {
  return {
      {"entity_cubics", 24, costly::entityCubics},
      {"far_cubics", 24, [] { return costly::farCubics(3333); }},
      {"nested_fill", 24, costly::nestedFill},
      {"full_squares", 256, [] { return costly::fullSquares(9000); }},
      {"tall_zigzag", 24, costly::tallZigzag},
      {"wide_zigzag", 24, costly::wideZigzag},
      {"specks", 24, costly::specks},
  };
}

}  // namespace qm::logo
