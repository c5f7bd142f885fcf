// The viewer's picture of the remote screen and the decoding of frames into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/worker_pool.h"

namespace qm::viewer {

// An RGBA image, origin 0,0, rows top-down without padding.
struct Picture {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;  // W * H * 4 bytes

  bool Empty() const { return W == 0 || H == 0; }
};

// A rectangle of a picture.
struct Region {
  int X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Region&) const = default;
};

// What a host may ask of the viewer for one frame. No real display comes near: an 8K display
// has 33 million pixels.
inline constexpr int kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t(1) << 26;  // 256 MiB of RGBA
inline constexpr size_t kMaxFrameTiles = 16384;
// Whether a frame of w x h may be shown (one without pixels may: it empties the picture).
bool PictureFits(int w, int h);
// The tile bytes one frame may hold: TurboJPEG's own worst case for the frame's pixels (6 bytes
// a pixel) and 2 KiB of headers and tables for every tile it may have.
size_t MaxFrameBytes(int w, int h);

// Decodes the Tile messages of one frame in parallel straight into a picture.
class FrameDecoder {
 public:
  // `workers` threads (at least 1) decode at once; an error (wrapping ErrNoThread) when they
  // cannot be started.
  static Result<std::unique_ptr<FrameDecoder>> New(int workers);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Makes `pic` w x h (all zero when its size changes) and decodes into it every tile message
  // of at least 10 bytes whose rectangle lies wholly inside and whose JPEG is exactly the size
  // its head gives; the others are skipped. A tile that fails halfway spoils only its own
  // rectangle. Tiles overlapping earlier ones are drawn after them, so the later one shows;
  // tiles beyond twice the frame's area are not decoded. False, and `pic` untouched, when the
  // frame does not fit (PictureFits).
  bool Apply(const std::vector<Bytes>& tiles, int w, int h, Picture& pic);

 private:
  struct Impl;
  explicit FrameDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::viewer
