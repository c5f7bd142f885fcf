// A captured frame, as the capturer hands it to the encoder.
#pragma once

#include <cstdint>
#include <span>

namespace qm::capture {

// A view of the capturer's own frame buffer, valid until its next Capture or Close.
// Pixels are 4 bytes each in the order blue, green, red and a fourth byte that carries nothing
// (read it as padding); rows run top-down, Stride bytes apart (Stride == Width * 4, no padding
// at the end of a row); Pix holds Height * Stride bytes.
struct Frame {
  int Width = 0;
  int Height = 0;
  int Stride = 0;
  std::span<const uint8_t> Pix;
  // The pixels are those of the capture before, untouched: the screen reported no change and
  // the pointer neither moved nor changed (nothing to compare).
  bool Same = false;
};

}  // namespace qm::capture
