#include "viewer/picture.h"

#include <turbojpeg.h>

#include "proto/messages.h"

namespace qm::viewer {

bool PictureFits(int w, int h) {
  return w >= 0 && h >= 0 && w <= kMaxPictureSide && h <= kMaxPictureSide && int64_t(w) * h <= kMaxPicturePixels;
}

size_t MaxFrameBytes(int w, int h) {
  if (!PictureFits(w, h)) return 0;
  return size_t(w) * size_t(h) * 6 + kMaxFrameTiles * 2048;
}

namespace {

// Overlap is judged on 16-pixel cells: cheap to mark, and tiles on the host's 128-pixel grid
// never share one.
constexpr int kCell = 16;

struct Rect {
  uint16_t x, y, w, h;
};

// Decodes one tile into its place in the picture. Only C calls: nothing here throws, so it is
// safe on a pool thread.
void decodeInto(tjhandle& d, const Bytes& msg, const Rect& r, Picture& pic) noexcept {
  if (!d) return;
  proto::Msg jpeg = proto::Msg(msg).subspan(proto::kTileHeader);
  const auto* data = jpeg.data();
  const auto size = static_cast<unsigned long>(jpeg.size());
  int jw = 0, jh = 0, sub, cs;
  bool ok = tjDecompressHeader3(d, data, size, &jw, &jh, &sub, &cs) == 0;
  if (ok && jw == r.w && jh == r.h) {
    uint8_t* at = pic.Pix.data() + (size_t(r.y) * size_t(pic.W) + r.x) * 4;
    // Stop at the first warning and after a bounded number of scans: a hostile JPEG costs no
    // more than an honest one of its size.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    ok = tjDecompress2(d, data, size, at, r.w, pic.W * 4, r.h, TJPF_RGBA, flags) == 0;
  }
  if (!ok) {
    // A failed read can leave the decompressor halfway through a header, which spoils every
    // later tile it reads: start over with a fresh one.
    tjDestroy(d);
    d = tjInitDecompress();
  }
}

}  // namespace

struct FrameDecoder::Impl {
  explicit Impl(std::unique_ptr<WorkerPool> p) : pool(std::move(p)), tj(static_cast<size_t>(pool->size())) {
    for (auto& h : tj) h = tjInitDecompress();
  }
  ~Impl() {
    for (auto h : tj) {
      if (h) tjDestroy(h);
    }
  }
  std::unique_ptr<WorkerPool> pool;
  std::vector<tjhandle> tj;
  // Reused from frame to frame.
  std::vector<uint8_t> cells;
  std::vector<Rect> rects;
  std::vector<uint32_t> first, later;
};

Result<std::unique_ptr<FrameDecoder>> FrameDecoder::New(int workers) {
  QM_ASSIGN_OR_RETURN(auto pool, WorkerPool::New(workers));
  return std::unique_ptr<FrameDecoder>(new FrameDecoder(std::make_unique<Impl>(std::move(pool))));
}

FrameDecoder::FrameDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameDecoder::~FrameDecoder() = default;

bool FrameDecoder::Apply(const std::vector<Bytes>& tiles, int w, int h, Picture& pic) {
  if (!PictureFits(w, h)) return false;
  if (pic.W != w || pic.H != h || pic.Pix.size() != size_t(w) * h * 4) {
    pic.Pix.clear();  // let the old picture go before the new one is made
    pic.Pix.shrink_to_fit();
    pic.Pix.assign(size_t(w) * h * 4, 0);
    pic.W = w;
    pic.H = h;
  }

  // Which tiles count, and which of them share pixels with an earlier one. The ones that do
  // are decoded after the others, one at a time in message order, so that no two decoders
  // write the same pixels and the later tile is the one that shows. Honest tiles never
  // overlap, so together they cover the frame at most once; decoding stops at twice that.
  Impl& d = *impl_;
  const int cw = (w + kCell - 1) / kCell;
  d.cells.assign(size_t(cw) * ((h + kCell - 1) / kCell), 0);
  d.rects.assign(tiles.size(), Rect{});
  d.first.clear();
  d.later.clear();
  int64_t area = 0;
  const int64_t maxArea = 2 * int64_t(w) * h;
  for (size_t i = 0; i < tiles.size(); ++i) {
    uint16_t x, y, tw, th;
    proto::Msg jpeg;
    if (!proto::ParseTile(tiles[i], &x, &y, &tw, &th, &jpeg) || tw == 0 || th == 0) continue;
    if (int(x) + tw > w || int(y) + th > h) continue;
    area += int64_t(tw) * th;
    if (area > maxArea) break;
    d.rects[i] = Rect{x, y, tw, th};
    bool shared = false;
    for (int cy = y / kCell; cy <= (y + th - 1) / kCell; ++cy) {
      uint8_t* row = &d.cells[size_t(cy) * cw];
      for (int cx = x / kCell; cx <= (x + tw - 1) / kCell; ++cx) {
        shared |= row[cx] != 0;
        row[cx] = 1;
      }
    }
    (shared ? d.later : d.first).push_back(static_cast<uint32_t>(i));
  }

  d.pool->Run(d.first.size(), [&](int worker, size_t k) {
    const uint32_t i = d.first[k];
    decodeInto(d.tj[worker], tiles[i], d.rects[i], pic);
  });
  // The pool is idle now, so its first decompressor is free for this thread.
  for (uint32_t i : d.later) decodeInto(d.tj[0], tiles[i], d.rects[i], pic);
  return true;
}

}  // namespace qm::viewer
