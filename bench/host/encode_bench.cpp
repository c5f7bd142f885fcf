// Tile encoder figures: a fully changed 1920x1080 frame beside TurboJPEG compressing the same
// rectangles in the same number of threads with nothing of ours around it, and diffTiles on an
// unchanged frame beside a plain memcmp of the frame.
#include <turbojpeg.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/made.h"
#include "common/timing.h"
#include "host/encode.h"

using namespace qm;

namespace {

// Screen-like content: flat areas, gradients and fine detail.
std::vector<uint8_t> screenFrame(int w, int h, int seed) {
  std::vector<uint8_t> f(size_t(w) * h * 4);
  uint32_t r = 12345u + seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &f[(size_t(y) * w + x) * 4];
      if (y < 40) {  // a title bar
        p[0] = 60; p[1] = 50; p[2] = 40;
      } else if ((x / 240 + y / 200) % 3 == 0) {  // windows with "text"
        r = r * 1103515245u + 12345u;
        bool ink = ((x % 9) < 2 || (y % 14) < 2) && (r >> 28) > 6;
        uint8_t v = ink ? 20 : 250;
        p[0] = p[1] = p[2] = v;
      } else {  // a photo-like gradient
        p[0] = static_cast<uint8_t>((x + seed * 7) & 255);
        p[1] = static_cast<uint8_t>((y * 2) & 255);
        p[2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y + seed) / 50.0));
      }
      p[3] = 255;
    }
  }
  return f;
}

// The reference: the same rectangles compressed by TurboJPEG on `n` plain threads that live for
// the whole run (so neither side pays for starting threads), each with its own compressor.
class Reference {
 public:
  explicit Reference(int n) : start_(n + 1), done_(n + 1) {
    for (int t = 0; t < n; ++t) {
      threads_.emplace_back([this] {
        tjhandle tj = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        for (;;) {
          start_.arrive_and_wait();
          if (quit_) break;
          for (size_t i; (i = next_.fetch_add(1)) < rects_->size();) {
            const auto& r = (*rects_)[i];
            const uint8_t* src = frame_->data() + (size_t(r.MinY) * w_ + r.MinX) * 4;
            tjCompress2(tj, src, r.Dx(), w_ * 4, r.Dy(), TJPF_BGRX, &out, &size, TJSAMP_420, 68, 0);
            bytes_ += size;
          }
          done_.arrive_and_wait();
        }
        tjFree(out);
        tjDestroy(tj);
      });
    }
  }
  ~Reference() {
    quit_ = true;
    start_.arrive_and_wait();
    for (auto& t : threads_) t.join();
  }
  size_t run(const std::vector<uint8_t>& f, int w, const std::vector<host::Rect>& rects) {
    frame_ = &f;
    w_ = w;
    rects_ = &rects;
    next_ = 0;
    bytes_ = 0;
    start_.arrive_and_wait();
    done_.arrive_and_wait();
    return bytes_;
  }

 private:
  std::barrier<> start_, done_;
  std::vector<std::thread> threads_;
  const std::vector<uint8_t>* frame_ = nullptr;
  int w_ = 0;
  const std::vector<host::Rect>* rects_ = nullptr;
  std::atomic<size_t> next_{0}, bytes_{0};
  std::atomic<bool> quit_{false};
};

}  // namespace

int main() {
  const int W = 1920, H = 1080;
  auto frame = screenFrame(W, H, 1);
  auto other = screenFrame(W, H, 2);
  auto rects = host::diffTiles(frame, other, W, H, true);
  std::printf("tile encoder, %dx%d (%zu rectangles), %u processor(s)\n", W, H, rects.size(),
              std::thread::hardware_concurrency());
  // The default worker count, and two workers, which a busy machine disturbs less.
  for (int workers : {FrameWorkers(), 2}) {
    auto enc = bench::Made(host::Encoder::New(workers), "encoder");
    Reference ref(workers);
    size_t ours = 0, theirs = 0;
    // The two sides take turns, so both see the same load on a shared machine.
    auto both = bench::MeasurePaired(
        200,
        [&] {
          ours = 0;
          for (const auto& m : enc->encode(frame, W, rects, 1)) ours += m.size();
        },
        [&] { theirs = ref.run(frame, W, rects); });
    std::printf("%d worker(s)\n", workers);
    bench::Print("  encode, full frame (ours)", both.a);
    bench::Print("  TurboJPEG alone, same rectangles and threads", both.b);
    std::printf("  ratio ours / TurboJPEG alone: %.3f of the medians, %.3f median of the turns   bytes %zu vs %zu\n",
                both.a.median_ms / both.b.median_ms, both.medianRatio, ours, theirs);
  }

  auto same = frame;
  auto diff = bench::Measure(200, [&] {
    volatile size_t n = host::diffTiles(frame, same, W, H, false).size();
    (void)n;
  });
  auto mc = bench::Measure(200, [&] {
    volatile int r = std::memcmp(frame.data(), same.data(), frame.size());
    (void)r;
  });
  bench::Print("diffTiles, unchanged frame", diff);
  bench::Print("memcmp of the whole frame", mc);

  // After a frame is sent the stream's previous frame catches up with it: a few changed tiles
  // (a line of typing) and a whole new picture, beside copying the whole frame every time.
  std::printf("previous frame brought up to the sent one\n");
  auto typed = frame;
  for (int x = 300; x < 900; ++x) typed[(size_t(500) * W + x) * 4] ^= 0xff;
  for (const auto& change : {std::pair{"a line of typing", &typed}, std::pair{"a whole new picture", &other}}) {
    const char* what = change.first;
    const std::vector<uint8_t>* cur = change.second;
    auto rects = host::diffTiles(*cur, frame, W, H, false);
    std::vector<uint8_t> prev = frame;
    auto both = bench::MeasurePaired(
        200, [&] { host::copyRects(prev, *cur, W, rects); },
        [&] { std::copy(cur->begin(), cur->end(), prev.begin()); });
    std::printf("  %s (%zu rectangles)\n", what, rects.size());
    bench::Print("    copying the changed rectangles (ours)", both.a);
    bench::Print("    copying the whole frame", both.b);
  }
  return 0;
}
