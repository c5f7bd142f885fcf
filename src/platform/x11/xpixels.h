// Pixels of an X server: the screen's pixel format and images in shared memory that a copy of
// a screen area (MIT-SHM) lands in. Used by the screen and the duplication stand-ins.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/x11/xconnection.h"

namespace qm::platform::x11 {

struct PixelFormat {
  int depth = 0;
  int bitsPerPixel = 0;
  unsigned long red = 0, green = 0, blue = 0;
  bool lsbFirst = true;

  static PixelFormat Of(Connection& c);
  // Already the frame layout: 4 bytes a pixel, blue first.
  bool IsBGRX() const {
    return bitsPerPixel == 32 && lsbFirst && red == 0xff0000 && green == 0xff00 && blue == 0xff;
  }
  // Five-six-five bits in 16-bit pixels.
  bool IsRGB565() const { return bitsPerPixel == 16 && red == 0xf800 && green == 0x07e0 && blue == 0x001f; }
};

// A screen-format image of the default visual in a shared-memory segment attached to the server.
class ShmImage {
 public:
  static Result<ShmImage> Create(std::shared_ptr<Connection> conn, int width, int height);
  ShmImage(ShmImage&& o) noexcept;
  ShmImage& operator=(ShmImage&& o) noexcept;
  ~ShmImage();

  int width() const;
  int height() const;
  int stride() const;
  uint8_t* data() const;

  // Copies the area of `drawable` at (x, y) of this image's size; false when the server refused
  // (the area is not inside the drawable) or the connection is lost.
  bool Get(XWindow drawable, int x, int y);

 private:
  struct Impl;
  explicit ShmImage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Converts a 16-, 24- or 32-bit image of `format` to 4-byte blue, green, red, unused pixels,
// `image.width() * 4` bytes a row.
void ToBGRX(const ShmImage& image, const PixelFormat& format, uint8_t* out);

}  // namespace qm::platform::x11
