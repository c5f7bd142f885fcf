// A pointer image and how it is drawn into a 32-bit frame: premultiplied alpha, clipped to the
// frame. The X stand-in and the fake screen draw through this one function.
#pragma once

#include <cstdint>
#include <vector>

namespace qm::platform {

struct CursorImage {
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;
  std::vector<uint32_t> argb;  // width × height, rows top-down, alpha in the top byte, premultiplied
};

// Blends `image` into `bits` (rows of `stride` bytes, 4 bytes a pixel: blue, green, red, unused)
// with its top-left corner at (x, y); what falls outside width × height is left out.
void DrawCursorImage(uint8_t* bits, int width, int height, int stride, int x, int y, const CursorImage& image);

}  // namespace qm::platform
