// The tile encoder: compares each frame with the previous one in 128x128 tiles, merges
// neighbouring changed tiles of a tile row into rectangles of at most four tiles, and encodes
// each rectangle as a baseline JPEG Tile message on a pool of worker threads.
//
// Frame pixels are W x H x 4 bytes, rows top-down without padding, each pixel blue, green, red
// and an ignored fourth byte: the capturer's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/worker_pool.h"

namespace qm::host {

inline constexpr int kTileSize = 128;
inline constexpr int kRunTiles = 4;

struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;  // Max exclusive
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
  bool operator==(const Rect&) const = default;
};

// The changed rectangles in row-major order. With `full` every tile counts as changed (the
// caller sets it when there is no previous frame of this size, so `prev` is then not read).
std::vector<Rect> diffTiles(std::span<const uint8_t> cur, std::span<const uint8_t> prev, int w, int h, bool full);

// JPEG quality of a level: 0 → 40, 1 → 68, 2 → 88, anything else → 68.
int qualityFor(int level);

class Encoder {
 public:
  // `workers` threads encode at once.
  explicit Encoder(int workers);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int workers() const { return workers_; }

  // One Tile message per rectangle, in rectangle order; rectangles whose encoding failed are
  // left out. The frame must not change until this returns.
  std::vector<Bytes> encode(std::span<const uint8_t> pixels, int w, const std::vector<Rect>& rects, int level);

 private:
  // Per worker: a TurboJPEG compressor and a scratch buffer, reused across frames.
  struct Scratch {
    void* tj = nullptr;
    std::vector<uint8_t> out;
  };

  const int workers_;
  std::vector<Scratch> scratch_;
  WorkerPool pool_;
};

// Workers for this computer: processors minus one, at least 1 and at most 8.
std::unique_ptr<Encoder> newEncoder();

// One Tile message for `r` of the frame at `pixels` with row pitch `stride`, or an empty
// message when encoding fails. `handle` is a TurboJPEG compressor; `scratch` receives the
// compressed bytes before they are copied behind the tile head.
Bytes encodeTile(void* handle, const uint8_t* pixels, int stride, const Rect& r, int quality, std::vector<uint8_t>& scratch);

}  // namespace qm::host
