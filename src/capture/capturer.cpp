#include "capture/capturer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "capture/duplicator.h"
#include "platform/x11/duplication.h"
#include "platform/x11/screen.h"

namespace qm::capture {

using namespace std::chrono_literals;

namespace {
constexpr auto kSetupRetry = 3s;      // after duplication could not be set up
constexpr auto kFrameRetry = 250ms;   // after a frame failed
constexpr int kFirstFrameWaitMs = 500;
const std::string kDuplication = "desktop duplication";
const std::string kGDI = "GDI";

void copyRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t row, int rows) {
  for (int y = 0; y < rows; y++) std::memcpy(dst + y * dstStride, src + y * srcStride, row);
}
}  // namespace

struct Capturer::State {
  platform::Graphics* graphics = nullptr;
  const Clock* clock = nullptr;
  std::unique_ptr<platform::ScreenContext> screen;
  std::unique_ptr<platform::MemoryContext> memory;
  std::unique_ptr<platform::Bitmap> bitmap;
  int width = 0, height = 0;
  uint8_t* pix = nullptr;
  std::unique_ptr<duplicator> dup;
  TimePoint dupRetry{};
  std::string dupWhy;
  std::string method;

  // pix holds the duplicator's last image, except where the pointer was drawn on it: then the
  // next capture of an unchanged screen only puts back what the pointer covered.
  bool pixIsDup = false;
  // The pointer as drawn into pix by the last capture (known: it was read then).
  bool pointerKnown = false;
  platform::CursorInfo pointer;
  struct Covered {
    bool known = true;  // false: the pointer's size could not be read
    int x = 0, y = 0, w = 0, h = 0;  // w == 0: nothing was drawn
    std::vector<uint8_t> pixels;
  } covered;

  void releaseBitmap() {
    bitmap.reset();
    pix = nullptr;
    width = height = 0;
    pixIsDup = false;
    pointerKnown = false;
  }
  bool tryDuplication(const Display& d, bool* copied, bool* pointerUpdated);
  bool uncover();
  void drawPointer(const Display& d, bool read, const platform::CursorInfo& ci);
};

Result<Capturer> New() { return New(Backend{}); }

Result<Capturer> New(const Backend& backend) {
  auto s = std::make_unique<Capturer::State>();
  platform::Screen& screen = backend.screen ? *backend.screen : platform::SystemScreen();
  s->graphics = backend.graphics ? backend.graphics : &platform::SystemGraphics();
  s->clock = backend.clock ? backend.clock : &SystemClock();
  auto sc = screen.OpenScreen();
  if (!sc.ok()) return Errorf("capture: cannot open the screen");
  s->screen = std::move(sc).value();
  auto mem = s->screen->CreateMemoryContext();
  if (!mem.ok()) {
    s->screen.reset();
    return Errorf("capture: cannot create a drawing surface");
  }
  s->memory = std::move(mem).value();
  return Capturer(std::move(s));
}

Capturer::Capturer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Capturer::Capturer(Capturer&&) noexcept = default;
Capturer& Capturer::operator=(Capturer&& o) noexcept {
  if (this != &o) {
    Close();
    s_ = std::move(o.s_);
  }
  return *this;
}
Capturer::~Capturer() { Close(); }

const std::string& Capturer::Method() const {
  static const std::string none;
  return s_ ? s_->method : none;
}

const std::string& Capturer::DupWhy() const {
  static const std::string none;
  return s_ ? s_->dupWhy : none;
}

Result<Frame> Capturer::Capture(const Display& d) {
  if (d.W <= 0 || d.H <= 0) return Errorf("capture: empty display");
  // A closed capturer has no surface left to copy into.
  if (!s_ || !s_->memory) return Errorf("capture: cannot create a drawing surface");
  State& s = *s_;
  if (!s.bitmap || s.width != d.W || s.height != d.H) {
    s.releaseBitmap();
    auto bm = s.memory->CreateBitmap(d.W, d.H);
    if (!bm.ok()) return Errorf("capture: cannot allocate a frame buffer");
    s.bitmap = std::move(bm).value();
    s.width = d.W;
    s.height = d.H;
    s.pix = s.bitmap->Bits();
  }
  const bool held = s.pixIsDup;  // pix holds the duplicator's last image and a pointer over it
  bool copied = true, pointerUpdated = true;
  if (s.tryDuplication(d, &copied, &pointerUpdated)) {
    s.method = kDuplication;
    s.pixIsDup = true;
  } else {
    s.pixIsDup = false;
    copied = pointerUpdated = true;
    if (!s.memory->CopyScreen(*s.bitmap, d.X, d.Y)) return Errorf("capture: the screen is not available right now");
    s.method = kGDI;
  }
  size_t stride = static_cast<size_t>(s.width) * 4;
  Frame f{s.width, s.height, static_cast<int>(stride), std::span<const uint8_t>(s.pix, stride * s.height)};
  // Duplication reports the pointer's updates too: with neither a new image nor a pointer
  // update the frame is the one before, and the pointer read for it need not be read again.
  if (held && !copied && !pointerUpdated && s.pointerKnown) {
    f.Same = true;
    return f;
  }
  platform::CursorInfo ci;
  const bool read = s.screen->GetCursorInfo(&ci);
  // No new image and the pointer where and as it was: the frame is the one before.
  if (held && !copied && read && s.pointerKnown && ci.showing == s.pointer.showing && ci.handle == s.pointer.handle &&
      ci.x == s.pointer.x && ci.y == s.pointer.y) {
    f.Same = true;
    return f;
  }
  if (held && !copied) s.uncover();
  s.drawPointer(d, read, ci);
  s.memory->Flush();
  return f;
}

bool Capturer::State::tryDuplication(const Display& d, bool* copied, bool* pointerUpdated) {
  if (clock->Now() < dupRetry) return false;
  if (dup && !(dup->display() == d)) dup.reset();
  if (!dup) {
    auto made = duplicator::make(*graphics, d, *clock);
    if (!made.ok()) {
      dupWhy = made.error().Message();
      dupRetry = clock->Now() + kSetupRetry;
      return false;
    }
    dup = std::move(made).value();
  }
  // What the pointer covers can be put back: an unchanged image then needs no copy.
  const bool holds = pixIsDup && covered.known;
  Error err = dup->frame(pix, d.W, d.H, dup->have() ? 0 : kFirstFrameWaitMs, holds, copied, pointerUpdated);
  if (err) {
    dup.reset();
    dupWhy = err.Message();
    dupRetry = clock->Now() + kFrameRetry;
    return false;
  }
  return true;
}

// Puts back what the pointer covered in pix; false when that is not known.
bool Capturer::State::uncover() {
  if (!covered.known) return false;
  const size_t stride = static_cast<size_t>(width) * 4, row = static_cast<size_t>(covered.w) * 4;
  copyRows(pix + covered.y * stride + covered.x * 4, stride, covered.pixels.data(), row, row, covered.h);
  covered.w = 0;
  return true;
}

void Capturer::State::drawPointer(const Display& d, bool read, const platform::CursorInfo& ci) {
  covered.known = true;
  covered.w = 0;
  pointerKnown = read;
  pointer = ci;
  if (!read || !ci.showing || ci.handle == 0) return;
  int x = ci.x - d.X, y = ci.y - d.Y;
  int hx, hy;
  if (screen->GetCursorHotSpot(ci.handle, &hx, &hy)) {
    x -= hx;
    y -= hy;
  }
  // A pointer this far off the display cannot reach into it.
  if (x < -256 || y < -256 || x > d.W || y > d.H) return;
  int cw, ch;
  if (screen->GetCursorSize(ci.handle, &cw, &ch)) {
    // Keep what the pointer's image will cover, clipped to the frame.
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + std::max(cw, 0), width), y1 = std::min(y + std::max(ch, 0), height);
    if (x1 > x0 && y1 > y0) {
      covered.x = x0;
      covered.y = y0;
      covered.w = x1 - x0;
      covered.h = y1 - y0;
      const size_t stride = static_cast<size_t>(width) * 4, row = static_cast<size_t>(covered.w) * 4;
      covered.pixels.resize(row * covered.h);
      copyRows(covered.pixels.data(), row, pix + y0 * stride + x0 * 4, stride, row, covered.h);
    }
  } else {
    covered.known = false;
    pointerKnown = false;  // what it covered cannot be put back: each frame is copied anew
  }
  memory->DrawCursor(*bitmap, x, y, ci.handle);
}

void Capturer::Close() {
  if (!s_) return;
  s_->dup.reset();
  s_->releaseBitmap();
  s_->memory.reset();
  s_->screen.reset();
}

}  // namespace qm::capture
