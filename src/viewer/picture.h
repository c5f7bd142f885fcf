// The viewer's picture of the remote screen and the decoding of frames into it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/worker_pool.h"

namespace qm::viewer {

// An RGBA image, origin 0,0, rows top-down without padding.
struct Picture {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;  // W * H * 4 bytes

  bool Empty() const { return W == 0 || H == 0; }
};

// Decodes the Tile messages of one frame in parallel and draws them into a picture.
class FrameDecoder {
 public:
  explicit FrameDecoder(int workers);
  ~FrameDecoder();
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  struct Tile {
    int X = 0, Y = 0, W = 0, H = 0;
    std::vector<uint8_t> rgba;  // W * H * 4, empty when the tile did not count
  };

  // Phase one, without the picture: every message of at least 10 bytes whose JPEG decodes to
  // exactly the size its head gives becomes a tile; the others come back empty.
  std::vector<Tile> Decode(const std::vector<Bytes>& tiles);

  // Phase two, with the picture held by the caller: the picture becomes W x H (zeroed when its
  // size changes) and every tile lying wholly inside it replaces the pixels at its rectangle.
  void Draw(std::vector<Tile>& tiles, int w, int h, Picture& pic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::viewer
