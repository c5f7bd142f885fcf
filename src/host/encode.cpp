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

int qualityFor(int level) {
  switch (level) {
    case 0: return 40;
    case 2: return 88;
    default: return 68;
  }
}

Bytes encodeTile(void* handle, const uint8_t* pixels, int stride, const Rect& r, int quality, std::vector<uint8_t>& scratch) {
  const int w = r.Dx(), h = r.Dy();
  if (w <= 0 || h <= 0 || w > 65535 || h > 65535) return {};
  unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (scratch.size() < need) scratch.resize(need);
  unsigned char* out = scratch.data();
  unsigned long size = scratch.size();
  const uint8_t* src = pixels + static_cast<size_t>(r.MinY) * stride + static_cast<size_t>(r.MinX) * 4;
  // TurboJPEG reads the blue-green-red-x pixels in place, the same picture an RGBA copy would give.
  if (tjCompress2(static_cast<tjhandle>(handle), src, w, stride, h, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                  TJFLAG_NOREALLOC) != 0) {
    return {};
  }
  Bytes msg(proto::kTileHeader + size);
  proto::PutTileHeader(msg.data(), static_cast<uint16_t>(r.MinX), static_cast<uint16_t>(r.MinY),
                       static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  std::memcpy(msg.data() + proto::kTileHeader, out, size);
  return msg;
}

Encoder::Encoder(int workers) : workers_(std::max(1, workers)), scratch_(workers_), pool_(workers_) {
  for (auto& s : scratch_) {
    s.tj = tjInitCompress();
    // Room for the largest rectangle diffTiles makes (four tiles), so steady streaming reuses it.
    s.out.resize(std::max<unsigned long>(262144, tjBufSize(kTileSize * kRunTiles, kTileSize, TJSAMP_420)));
  }
}

Encoder::~Encoder() {
  for (auto& s : scratch_) {
    if (s.tj) tjDestroy(static_cast<tjhandle>(s.tj));
  }
}

std::vector<Bytes> Encoder::encode(std::span<const uint8_t> pixels, int w, const std::vector<Rect>& rects, int level) {
  const int quality = qualityFor(level);
  std::vector<Bytes> results(rects.size());
  pool_.Run(rects.size(), [&](int worker, size_t i) {
    Scratch& s = scratch_[worker];
    if (s.tj) results[i] = encodeTile(s.tj, pixels.data(), w * 4, rects[i], quality, s.out);
  });
  results.erase(std::remove_if(results.begin(), results.end(), [](const Bytes& b) { return b.empty(); }), results.end());
  return results;
}

std::unique_ptr<Encoder> newEncoder() { return std::make_unique<Encoder>(FrameWorkers()); }

}  // namespace qm::host
