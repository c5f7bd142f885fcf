// The host's screen moving as a photograph or a video does, for the benchmarks that watch it.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace qm::bench {

// The host's screen moving: a picture twice as wide as the screen scrolls across it, one whole
// screen put through shared memory per frame, at `hz`.
class Scroller {
 public:
  Scroller(const std::string& display, int w, int h) : w_(w), h_(h) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_ || !XShmQueryExtension(d_)) return;
    img_ = XShmCreateImage(d_, DefaultVisual(d_, 0), 24, ZPixmap, nullptr, &shm_, unsigned(2 * w), unsigned(h));
    if (!img_) return;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    XShmAttach(d_, &shm_);
    XSync(d_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    // Soft colour fields with fine texture over them, as a photograph or a video has.
    for (int y = 0; y < h; y++) {
      auto* row = reinterpret_cast<uint32_t*>(img_->data + size_t(y) * img_->bytes_per_line);
      for (int x = 0; x < 2 * w; x++) {
        const double fx = x * 0.0041, fy = y * 0.0057;
        const int r = int(128 + 90 * std::sin(fx * 2.3 + fy) + ((x * 7 + y * 13) % 17));
        const int g = int(128 + 90 * std::sin(fx - fy * 1.7 + 1) + ((x * 3 + y * 5) % 11));
        const int b = int(128 + 90 * std::cos(fx * 0.7 + fy * 2.1) + ((x + y * 7) % 13));
        row[x] = uint32_t(std::clamp(r, 0, 255)) << 16 | uint32_t(std::clamp(g, 0, 255)) << 8 | uint32_t(std::clamp(b, 0, 255));
      }
    }
    gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    ok_ = true;
  }
  ~Scroller() {
    Stop();
    if (ok_) {
      XShmDetach(d_, &shm_);
      XDestroyImage(img_);
      shmdt(shm_.shmaddr);
      XFreeGC(d_, gc_);
    }
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return ok_; }
  void Start(int hz) {
    run_ = true;
    thread_ = std::thread([this, hz] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; run_; i++) {
        const int off = (i * 24) % w_;
        XShmPutImage(d_, DefaultRootWindow(d_), gc_, img_, off, 0, 0, 0, unsigned(w_), unsigned(h_), False);
        XSync(d_, False);
        next += std::chrono::microseconds(1000000 / hz);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void Stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int w_, h_;
  Display* d_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  GC gc_{};
  bool ok_ = false;
  std::atomic<bool> run_{false};
  std::thread thread_;
};

}  // namespace qm::bench
