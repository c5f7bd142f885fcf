// Viewer figures: applying a fully changed 1920x1080 frame of desktop content (text windows
// over photographs) beside TurboJPEG decoding the same tiles straight into a picture on a pool
// of the same size with nothing of ours around it; and how long the key state (Held, which the
// keyboard hook asks for every key) takes to answer while full frames stream in and a window
// reads each new picture in place, beside the same stream without the window.
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <type_traits>
#include <thread>

#include "base/worker_pool.h"
#include "common/made.h"
#include "common/timing.h"
#include "host/encode.h"
#include "proto/messages.h"
#include "rtc/conn.h"
#include "rtc/pipe.h"
#include "viewer/picture.h"
#include "viewer/session.h"

using namespace qm;

namespace {

uint32_t hash(uint32_t a, uint32_t b) {
  uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Smooth value noise in 0..1 with a few octaves: the light and colour of a photograph.
double noise(double x, double y, uint32_t seed) {
  double sum = 0, amp = 0.5, scale = 1.0 / 160;
  for (int o = 0; o < 8; ++o, amp *= 0.62, scale *= 2.1) {
    double fx = x * scale, fy = y * scale;
    int ix = static_cast<int>(std::floor(fx)), iy = static_cast<int>(std::floor(fy));
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    auto v = [&](int a, int b) { return (hash(uint32_t(a) + seed * 131 + o, uint32_t(b)) & 0xFFFF) / 65535.0; };
    double top = v(ix, iy) * (1 - tx) + v(ix + 1, iy) * tx;
    double bottom = v(ix, iy + 1) * (1 - tx) + v(ix + 1, iy + 1) * tx;
    sum += amp * (top * (1 - ty) + bottom * ty);
  }
  return sum / 1.25;
}

struct Canvas {
  int W, H;
  std::vector<uint8_t> px;  // blue, green, red, x
  void set(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    uint8_t* p = &px[(size_t(y) * W + x) * 4];
    p[0] = uint8_t(std::clamp(b, 0, 255));
    p[1] = uint8_t(std::clamp(g, 0, 255));
    p[2] = uint8_t(std::clamp(r, 0, 255));
    p[3] = 255;
  }
  void fill(int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) set(x, y, r, g, b);
  }
  void photo(int x0, int y0, int x1, int y1, uint32_t seed) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        double l = noise(x, y, seed), c = noise(x + 5000, y, seed + 1), s = noise(x, y + 5000, seed + 2);
        l = std::clamp((l - 0.5) * 2.2 + 0.5, 0.0, 1.0);  // the contrast of a real scene
        // Foliage and fabric: fine texture where a slow field says so.
        int detail = s > 0.55 ? int(hash(uint32_t(x) * 3, uint32_t(y) + seed) % 81) - 40
                              : int(hash(uint32_t(x), uint32_t(y) + seed) % 25) - 12;
        set(x, y, int(255 * l * (0.6 + 0.6 * c)) + detail, int(235 * l) + detail,
            int(255 * l * (0.5 + 0.7 * s)) + detail);
      }
    }
  }
  // Lines of anti-aliased "text": glyph cells of 8x16 with strokes from a hash, ragged line ends.
  void text(int x0, int y0, int x1, int y1, uint32_t seed) {
    for (int line = 0; y0 + line * 20 + 16 <= y1; ++line) {
      int len = (x1 - x0) / 8 - int(hash(line, seed) % 40);
      for (int c = 0; c < len; ++c) {
        uint32_t g = hash(uint32_t(c) + seed * 977, uint32_t(line));
        if (g % 7 == 0) continue;  // a space
        int cx = x0 + c * 8, cy = y0 + line * 20 + 2;
        for (int gy = 0; gy < 11; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            bool vert = (gx == 1 && (g & 1)) || (gx == 4 && (g & 2));
            bool horiz = (gy == 0 && (g & 4)) || (gy == 5 && (g & 8)) || (gy == 10 && (g & 16));
            bool diag = (g & 32) && gx == gy / 2;
            if (vert || horiz || diag) {
              set(cx + gx, cy + gy, 30, 30, 35);
            } else if ((g & 64) && (gx == 2 || gx == 3) && gy > 5) {
              set(cx + gx, cy + gy, 150, 150, 155);  // an anti-aliased edge
            }
          }
        }
      }
    }
  }
};

// A desktop: a photograph as wallpaper, an editor full of text, a browser with text and a
// photograph, a task bar.
std::vector<uint8_t> desktop(int w, int h) {
  Canvas c{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  c.photo(0, 0, w, h, 7);
  c.fill(60, 40, 1000, 900, 250, 250, 250);
  c.fill(60, 40, 1000, 72, 45, 50, 60);
  c.text(76, 90, 990, 890, 3);
  c.fill(900, 120, 1860, 1000, 255, 255, 255);
  c.fill(900, 120, 1860, 156, 220, 224, 230);
  c.text(920, 170, 1840, 420, 11);
  c.photo(920, 440, 1500, 880, 19);
  c.text(1520, 440, 1840, 980, 23);
  c.fill(0, h - 40, w, h, 32, 36, 44);
  for (int i = 0; i < 12; ++i) c.fill(12 + i * 48, h - 32, 44 + i * 48, h - 8, 60 + i * 15, 120, 200 - i * 10);
  return c.px;
}

// Plain threads of the reference's own, apart from the project's worker pool, so that the
// pool's own cost (waking its workers, handing out items, telling the caller) shows: each
// batch is a generation number the threads wait on, items are taken with one atomic add, and
// the last thread to finish wakes the caller.
class PlainThreads {
 public:
  explicit PlainThreads(int n) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }
  ~PlainThreads() {
    quit_ = true;
    gen_.fetch_add(1);
    gen_.notify_all();
    for (auto& t : threads_) t.join();
  }
  int size() const { return int(threads_.size()); }
  void run(size_t count, const std::function<void(int, size_t)>& fn) {
    fn_ = &fn;
    count_ = count;
    next_.store(0);
    left_.store(int(threads_.size()));
    gen_.fetch_add(1);
    gen_.notify_all();
    for (int l = left_.load(); l != 0; l = left_.load()) left_.wait(l);
  }

 private:
  void loop(int index) {
    uint32_t seen = 0;
    for (;;) {
      gen_.wait(seen);
      seen = gen_.load();
      if (quit_) return;
      for (size_t k; (k = next_.fetch_add(1)) < count_;) (*fn_)(index, k);
      if (left_.fetch_sub(1) == 1) left_.notify_one();
    }
  }
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> gen_{0};
  std::atomic<size_t> next_{0};
  std::atomic<int> left_{0};
  const std::function<void(int, size_t)>* fn_ = nullptr;
  size_t count_ = 0;
  std::atomic<bool> quit_{false};
};

// The reference: every tile decoded by TurboJPEG straight into its place in the picture, one
// decompressor per thread, nothing checked; on the project's worker pool (Pool) or on plain
// threads (Threads) of the same number.
template <typename Threads>
class DecodeAlone {
 public:
  explicit DecodeAlone(std::unique_ptr<Threads> threads) : pool_(std::move(threads)), tj_(size_t(pool_->size())) {
    for (auto& h : tj_) h = tjInitDecompress();
  }
  ~DecodeAlone() {
    for (auto h : tj_) tjDestroy(h);
  }
  void run(const std::vector<Bytes>& tiles, viewer::Picture& pic) {
    auto one = [&](int worker, size_t i) {
      uint16_t x, y, w, h;
      proto::Msg jpeg;
      proto::ParseTile(tiles[i], &x, &y, &w, &h, &jpeg);
      tjDecompress2(tj_[worker], jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                    &pic.Pix[(size_t(y) * pic.W + x) * 4], w, pic.W * 4, h, TJPF_RGBA, 0);
    };
    if constexpr (std::is_same_v<Threads, WorkerPool>) {
      pool_->Run(tiles.size(), one);
    } else {
      pool_->run(tiles.size(), one);
    }
  }

 private:
  std::unique_ptr<Threads> pool_;
  std::vector<tjhandle> tj_;
};

// A photograph over the whole screen.
std::vector<uint8_t> photograph(int w, int h) {
  Canvas c{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  c.photo(0, 0, w, h, 31);
  return c.px;
}

void applyBench(const char* what, const std::vector<uint8_t>& frame) {
  const int W = 1920, H = 1080;
  const int workers = FrameWorkers();
  auto enc = bench::Made(host::Encoder::New(workers), "encoder");
  // Owned copies: the encoder's messages live only until its next frame.
  auto& msgs = enc->encode(frame, W, host::diffTiles(frame, frame, W, H, true), 1);
  std::vector<Bytes> tiles(msgs.begin(), msgs.end());
  size_t bytes = 0;
  for (const auto& t : tiles) bytes += t.size();
  std::printf("a full %dx%d frame of %s: %zu tile messages, %.2f MB of JPEG at the default quality, %d workers\n",
              W, H, what, tiles.size(), bytes / 1e6, workers);

  viewer::Picture ref;
  ref.W = W;
  ref.H = H;
  ref.Pix.assign(size_t(W) * H * 4, 0);
  viewer::Picture onPool = ref;
  DecodeAlone<PlainThreads> alone(std::make_unique<PlainThreads>(workers));
  DecodeAlone<WorkerPool> pooled(bench::Made(WorkerPool::New(workers), "worker pool"));
  auto dec = bench::Made(viewer::FrameDecoder::New(workers), "decoder");
  viewer::Picture pic;
  // One of each in turn, so that all sides see the same machine load.
  std::vector<double> aloneMs, pooledMs, applyMs;
  for (int i = 0; i < 400; ++i) {
    aloneMs.push_back(bench::Measure(1, [&] { alone.run(tiles, ref); }, i == 0 ? 3 : 0).median_ms);
    pooledMs.push_back(bench::Measure(1, [&] { pooled.run(tiles, onPool); }, i == 0 ? 3 : 0).median_ms);
    applyMs.push_back(bench::Measure(1, [&] { dec->Apply(tiles, W, H, pic); }, i == 0 ? 3 : 0).median_ms);
  }
  if (pic.Pix != ref.Pix || onPool.Pix != ref.Pix) std::printf("  (the pictures differ)\n");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double a = median(aloneMs), o = median(pooledMs), p = median(applyMs);
  std::printf("  %-56s median %9.3f ms\n", "decode alone on plain threads of its own", a);
  std::printf("  %-56s median %9.3f ms   %.2fx of decode alone\n", "decode alone on the worker pool", o, o / a);
  std::printf("  %-56s median %9.3f ms   %.2fx of decode alone\n", "viewer apply (FrameDecoder)", p, p / a);
}

// Streams the frame to a session as fast as it acknowledges them, while the caller measures.
struct Stream {
  explicit Stream(const std::vector<Bytes>& tiles) {
    auto [v, h] = rtc::Pipe();
    host = h;
    session = viewer::Session::New(v, "BENCH");
    sender = std::thread([this, &tiles] {
      for (uint32_t seq = 1; !stop; ++seq) {
        if (host->Send(proto::FrameBegin(seq, 1920, 1080))) return;
        for (const auto& t : tiles) {
          if (host->Send(t)) return;
        }
        if (host->Send(proto::FrameEnd(seq))) return;
        for (;;) {  // the Ack, past any pings
          auto m = host->Recv();
          if (!m.ok()) return;
          if (!m->empty() && (*m)[0] == proto::type::Ack) break;
        }
      }
    });
  }
  ~Stream() {
    stop = true;
    session->Close();
    sender.join();
  }
  std::shared_ptr<rtc::Conn> host;
  std::unique_ptr<viewer::Session> session;
  std::atomic<bool> stop{false};
  std::thread sender;
};

struct Waits {
  double p50 = 0, p99 = 0, max = 0;
  size_t calls = 0;
};

Waits heldWhileStreaming(const std::vector<Bytes>& tiles, bool window) {
  Stream s(tiles);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader;
  if (window) {
    // As the session window does: what changed, then those pixels read in place under the
    // picture's lock (here summed, where the window uploads or scales them).
    reader = std::thread([&] {
      uint64_t gen = 0;
      viewer::Region size;
      std::vector<viewer::Region> changed;
      volatile uint32_t sum = 0;
      while (!done) {
        const uint64_t g = s.session->Changes(gen, &size, &changed);
        if (g != gen) {
          reads++;
          s.session->ReadPicture([&](const viewer::Picture& pic) {
            uint32_t acc = 0;
            for (const viewer::Region& r : changed) {
              if (r.X + r.W > pic.W || r.Y + r.H > pic.H) continue;
              for (int y = r.Y; y < r.Y + r.H; y++) {
                const uint8_t* row = pic.Pix.data() + (size_t(y) * size_t(pic.W) + size_t(r.X)) * 4;
                for (int x = 0; x < r.W * 4; x += 64) acc += row[x];
              }
            }
            sum = sum + acc;
          });
        }
        gen = g;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  std::vector<double> us;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    auto t0 = std::chrono::steady_clock::now();
    (void)s.session->Held({0x10, 0x11});
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = true;
  if (reader.joinable()) reader.join();
  std::sort(us.begin(), us.end());
  Waits w;
  w.calls = us.size();
  w.p50 = us[us.size() / 2];
  w.p99 = us[us.size() * 99 / 100];
  w.max = us.back();
  if (window) std::printf("  (the window read %llu pictures in place)\n", static_cast<unsigned long long>(reads.load()));
  return w;
}

void lockBench(const std::vector<uint8_t>& frame) {
  auto enc = bench::Made(host::Encoder::New(FrameWorkers()), "encoder");
  auto& msgs = enc->encode(frame, 1920, host::diffTiles(frame, frame, 1920, 1080, true), 1);
  std::vector<Bytes> tiles(msgs.begin(), msgs.end());
  std::printf("Held while full 1920x1080 frames stream in, 3 s each\n");
  Waits alone = heldWhileStreaming(tiles, false);
  Waits reading = heldWhileStreaming(tiles, true);
  auto line = [](const char* what, const Waits& w) {
    std::printf("  %-44s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu calls)\n", what, w.p50, w.p99, w.max,
                w.calls);
  };
  line("stream only", alone);
  line("stream and a window reading every picture", reading);
}

}  // namespace

int main() {
  applyBench("desktop windows with text over a photograph", desktop(1920, 1080));
  applyBench("one photograph", photograph(1920, 1080));
  lockBench(desktop(1920, 1080));
  return 0;
}
