#include "platform/x11/cursor_image.h"

#include <algorithm>

namespace qm::platform {

void DrawCursorImage(uint8_t* bits, int width, int height, int stride, int x, int y, const CursorImage& image) {
  int x0 = std::max(0, -x), y0 = std::max(0, -y);
  int x1 = std::min(image.width, width - x), y1 = std::min(image.height, height - y);
  for (int row = y0; row < y1; row++) {
    const uint32_t* src = image.argb.data() + static_cast<size_t>(row) * image.width;
    uint8_t* line = bits + static_cast<size_t>(y + row) * stride;
    for (int col = x0; col < x1; col++) {
      uint32_t p = src[col];
      uint32_t a = p >> 24;
      if (a == 0) continue;
      // x + col is never negative; the row's start plus x alone may lie before the frame.
      uint8_t* d = line + static_cast<size_t>(x + col) * 4;
      uint32_t keep = 255 - a;
      // Premultiplied source over the frame, rounded; a colour above its alpha saturates.
      for (int c = 0; c < 3; c++) {
        uint32_t v = ((p >> (8 * c)) & 0xff) + (d[c] * keep + 127) / 255;
        d[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
}

}  // namespace qm::platform
