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
#include "base/result.h"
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

// Brings `prev` up to `cur` once diffTiles(cur, prev, w, ...) gave `rects`: everything outside
// them is equal already, so only they are copied. Both hold the same number of bytes.
void copyRects(std::span<uint8_t> prev, std::span<const uint8_t> cur, int w, const std::vector<Rect>& rects);

// JPEG quality of a level: 0 → 40, 1 → 68, 2 → 88, anything else → 68.
int qualityFor(int level);

// A Tile message of the latest encode: a view into its worker's output buffer, valid until the
// encoder's next encode or its end. Converts to Bytes for a caller that keeps it longer.
struct TileMsg : std::span<const uint8_t> {
  using std::span<const uint8_t>::span;
  operator Bytes() const { return Bytes(begin(), end()); }
};

class Encoder {
 public:
  // `workers` threads (at least 1) encode at once; an error (wrapping ErrNoThread) when they
  // cannot be started.
  static Result<std::unique_ptr<Encoder>> New(int workers);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  int workers() const { return workers_; }

  // One Tile message per rectangle, in rectangle order; rectangles whose encoding failed are
  // left out. The frame must not change until this returns. The messages live in buffers of
  // the workers that are reused from frame to frame, so steady streaming allocates nothing.
  const std::vector<TileMsg>& encode(std::span<const uint8_t> pixels, int w, const std::vector<Rect>& rects, int level);

 private:
  explicit Encoder(std::unique_ptr<WorkerPool> pool);

  // Per worker: a TurboJPEG compressor and the messages it made for this frame, back to back.
  struct Scratch {
    void* tj = nullptr;
    std::unique_ptr<uint8_t[]> buf;
    size_t cap = 0, used = 0;
    // Room for `n` more bytes; what is already written moves along when the buffer grows.
    uint8_t* room(size_t n);
  };
  // Where rectangle i's message was written; length 0 when its encoding failed.
  struct Placed {
    int worker = 0;
    size_t off = 0, len = 0;
  };

  const int workers_;
  std::vector<Scratch> scratch_;
  std::vector<Placed> placed_;
  std::vector<TileMsg> out_;
  std::unique_ptr<WorkerPool> pool_;
};

// Workers for this computer: FrameWorkers (the processors it may run on, minus one, 1 to 8).
Result<std::unique_ptr<Encoder>> newEncoder();

// The most bytes encodeTile writes for a rectangle of w x h pixels.
size_t tileRoom(int w, int h);

// Writes the Tile message for `r` of the frame at `pixels` with row pitch `stride` into `out`,
// which has tileRoom(w, h) bytes, and gives its length: 0 when encoding fails. `handle` is a
// TurboJPEG compressor.
size_t encodeTile(void* handle, const uint8_t* pixels, int stride, const Rect& r, int quality, uint8_t* out);

}  // namespace qm::host
