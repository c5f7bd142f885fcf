#include "host/encode.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "proto/messages.h"

namespace qm::host {

std::vector<Rect> diffTiles(std::span<const uint8_t> cur, std::span<const uint8_t> prev, int w, int h, bool full) {
  std::vector<Rect> out;
  const size_t stride = static_cast<size_t>(w) * 4;
  for (int y0 = 0; y0 < h; y0 += kTileSize) {
    int y1 = std::min(y0 + kTileSize, h);
    int runStart = -1;
    int runTiles = 0;
    for (int x0 = 0; x0 < w; x0 += kTileSize) {
      int x1 = std::min(x0 + kTileSize, w);
      bool changed = full;
      if (!changed) {
        const size_t off = static_cast<size_t>(x0) * 4;
        const size_t len = static_cast<size_t>(x1 - x0) * 4;
        for (int y = y0; y < y1; ++y) {
          size_t row = static_cast<size_t>(y) * stride + off;
          if (std::memcmp(cur.data() + row, prev.data() + row, len) != 0) {
            changed = true;
            break;
          }
        }
      }
      if (changed) {
        if (runStart < 0) runStart = x0;
        if (++runTiles == kRunTiles) {
          out.push_back({runStart, y0, x1, y1});
          runStart = -1;
          runTiles = 0;
        }
      } else if (runStart >= 0) {
        out.push_back({runStart, y0, x0, y1});
        runStart = -1;
        runTiles = 0;
      }
    }
    if (runStart >= 0) out.push_back({runStart, y0, w, y1});
  }
  return out;
}

void copyRects(std::span<uint8_t> prev, std::span<const uint8_t> cur, int w, const std::vector<Rect>& rects) {
  const size_t stride = static_cast<size_t>(w) * 4;
  for (size_t i = 0; i < rects.size();) {
    // A tile row changed from edge to edge is one block of memory.
    size_t j = i;
    for (int x = 0; j < rects.size() && rects[j].MinY == rects[i].MinY && rects[j].MinX == x; ++j) x = rects[j].MaxX;
    if (j > i && rects[j - 1].MaxX == w) {
      const size_t off = static_cast<size_t>(rects[i].MinY) * stride;
      std::memcpy(prev.data() + off, cur.data() + off, static_cast<size_t>(rects[i].Dy()) * stride);
      i = j;
      continue;
    }
    const Rect& r = rects[i++];
    const size_t len = static_cast<size_t>(r.Dx()) * 4;
    for (int y = r.MinY; y < r.MaxY; ++y) {
      const size_t off = static_cast<size_t>(y) * stride + static_cast<size_t>(r.MinX) * 4;
      std::memcpy(prev.data() + off, cur.data() + off, len);
    }
  }
}

int qualityFor(int level) {
  switch (level) {
    case 0: return 40;
    case 2: return 88;
    default: return 68;
  }
}

namespace {
// What a Tile head can describe and TurboJPEG can compress.
bool encodable(const Rect& r) { return r.Dx() > 0 && r.Dy() > 0 && r.Dx() <= 65535 && r.Dy() <= 65535; }
}  // namespace

size_t tileRoom(int w, int h) { return proto::kTileHeader + tjBufSize(w, h, TJSAMP_420); }

size_t encodeTile(void* handle, const uint8_t* pixels, int stride, const Rect& r, int quality, uint8_t* out) {
  if (!encodable(r)) return 0;
  const int w = r.Dx(), h = r.Dy();
  unsigned char* jpeg = out + proto::kTileHeader;
  unsigned long size = tjBufSize(w, h, TJSAMP_420);
  const uint8_t* src = pixels + static_cast<size_t>(r.MinY) * stride + static_cast<size_t>(r.MinX) * 4;
  // TurboJPEG reads the blue-green-red-x pixels in place, the same picture an RGBA copy would
  // give, and writes straight behind the tile head.
  if (tjCompress2(static_cast<tjhandle>(handle), src, w, stride, h, TJPF_BGRX, &jpeg, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0) {
    return 0;
  }
  proto::PutTileHeader(out, static_cast<uint16_t>(r.MinX), static_cast<uint16_t>(r.MinY), static_cast<uint16_t>(w),
                       static_cast<uint16_t>(h));
  return proto::kTileHeader + size;
}

uint8_t* Encoder::Scratch::room(size_t n) {
  if (cap - used < n) {
    size_t grown = std::max(cap * 2, used + n);
    // Not zero-filled: only what the compressor writes is ever read.
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    if (used) std::memcpy(bigger.get(), buf.get(), used);
    buf = std::move(bigger);
    cap = grown;
  }
  return buf.get() + used;
}

Result<std::unique_ptr<Encoder>> Encoder::New(int workers) {
  QM_ASSIGN_OR_RETURN(auto pool, WorkerPool::New(workers));
  return std::unique_ptr<Encoder>(new Encoder(std::move(pool)));
}

Encoder::Encoder(std::unique_ptr<WorkerPool> pool)
    : workers_(pool->size()), scratch_(workers_), pool_(std::move(pool)) {
  for (auto& s : scratch_) {
    s.tj = tjInitCompress();
    // Room for the largest rectangle diffTiles makes (four tiles) from the start.
    s.room(std::max<size_t>(262144, tileRoom(kTileSize * kRunTiles, kTileSize)));
  }
}

Encoder::~Encoder() {
  for (auto& s : scratch_) {
    if (s.tj) tjDestroy(static_cast<tjhandle>(s.tj));
  }
}

const std::vector<TileMsg>& Encoder::encode(std::span<const uint8_t> pixels, int w, const std::vector<Rect>& rects,
                                            int level) {
  const int quality = qualityFor(level);
  for (auto& s : scratch_) s.used = 0;
  placed_.assign(rects.size(), Placed{});
  pool_->Run(rects.size(), [&](int worker, size_t i) {
    Scratch& s = scratch_[worker];
    if (!s.tj || !encodable(rects[i])) return;
    uint8_t* out = s.room(tileRoom(rects[i].Dx(), rects[i].Dy()));
    size_t len = encodeTile(s.tj, pixels.data(), w * 4, rects[i], quality, out);
    placed_[i] = Placed{worker, s.used, len};
    s.used += len;
  });
  // Views only now: a buffer may have grown (and moved) while its worker was still writing.
  out_.clear();
  for (const Placed& p : placed_) {
    if (p.len) out_.emplace_back(scratch_[p.worker].buf.get() + p.off, p.len);
  }
  return out_;
}

Result<std::unique_ptr<Encoder>> newEncoder() { return Encoder::New(FrameWorkers()); }

}  // namespace qm::host
