#include "viewer/picture.h"

#include <turbojpeg.h>

#include <cstring>

#include "proto/messages.h"

namespace qm::viewer {

struct FrameDecoder::Impl {
  explicit Impl(int n) : pool(n), tj(static_cast<size_t>(pool.size())) {
    for (auto& h : tj) h = tjInitDecompress();
  }
  ~Impl() {
    for (auto h : tj) {
      if (h) tjDestroy(h);
    }
  }
  WorkerPool pool;
  std::vector<tjhandle> tj;
};

FrameDecoder::FrameDecoder(int workers) : impl_(std::make_unique<Impl>(workers)) {}
FrameDecoder::~FrameDecoder() = default;

std::vector<FrameDecoder::Tile> FrameDecoder::Decode(const std::vector<Bytes>& msgs) {
  std::vector<Tile> out(msgs.size());
  impl_->pool.Run(msgs.size(), [&](int worker, size_t i) {
    uint16_t x, y, w, h;
    proto::Msg jpeg;
    if (!proto::ParseTile(msgs[i], &x, &y, &w, &h, &jpeg) || w == 0 || h == 0) return;
    tjhandle d = impl_->tj[worker];
    if (!d) return;
    int jw, jh, sub, cs;
    if (tjDecompressHeader3(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &jw, &jh, &sub, &cs) != 0) return;
    if (jw != w || jh != h) return;
    Tile& t = out[i];
    t.rgba.resize(size_t(w) * h * 4);
    if (tjDecompress2(d, jpeg.data(), static_cast<unsigned long>(jpeg.size()), t.rgba.data(), w, w * 4, h, TJPF_RGBA,
                      0) != 0) {
      t.rgba.clear();
      return;
    }
    t.X = x;
    t.Y = y;
    t.W = w;
    t.H = h;
  });
  return out;
}

void FrameDecoder::Draw(std::vector<Tile>& tiles, int w, int h, Picture& pic) {
  if (pic.W != w || pic.H != h) {
    pic.W = w;
    pic.H = h;
    pic.Pix.assign(size_t(w) * h * 4, 0);
  }
  impl_->pool.Run(tiles.size(), [&](int, size_t i) {
    const Tile& t = tiles[i];
    if (t.rgba.empty() || t.X + t.W > w || t.Y + t.H > h) return;
    const size_t row = size_t(t.W) * 4;
    for (int r = 0; r < t.H; ++r) {
      std::memcpy(&pic.Pix[(size_t(t.Y + r) * w + t.X) * 4], &t.rgba[r * row], row);
    }
  });
}

}  // namespace qm::viewer
