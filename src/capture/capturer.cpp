#include "capture/capturer.h"

#include "base/format.h"
#include "capture/duplicator.h"
#include "platform/duplication.h"
#include "platform/screen.h"

namespace qm::capture {

using namespace std::chrono_literals;

namespace {
constexpr auto kSetupRetry = 3s;      // after duplication could not be set up
constexpr auto kFrameRetry = 250ms;   // after a frame failed
constexpr int kFirstFrameWaitMs = 500;
const std::string kDuplication = "desktop duplication";
const std::string kGDI = "GDI";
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

  void releaseBitmap() {
    bitmap.reset();
    pix = nullptr;
    width = height = 0;
  }
  bool tryDuplication(const Display& d);
  void drawPointer(const Display& d);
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
  if (s.tryDuplication(d)) {
    s.method = kDuplication;
  } else {
    if (!s.memory->CopyScreen(*s.bitmap, d.X, d.Y)) return Errorf("capture: the screen is not available right now");
    s.method = kGDI;
  }
  s.drawPointer(d);
  s.memory->Flush();
  size_t stride = static_cast<size_t>(s.width) * 4;
  return Frame{s.width, s.height, static_cast<int>(stride), std::span<const uint8_t>(s.pix, stride * s.height)};
}

bool Capturer::State::tryDuplication(const Display& d) {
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
  Error err = dup->frame(pix, d.W, d.H, dup->have() ? 0 : kFirstFrameWaitMs);
  if (err) {
    dup.reset();
    dupWhy = err.Message();
    dupRetry = clock->Now() + kFrameRetry;
    return false;
  }
  return true;
}

void Capturer::State::drawPointer(const Display& d) {
  platform::CursorInfo ci;
  if (!screen->GetCursorInfo(&ci) || !ci.showing || ci.handle == 0) return;
  int x = ci.x - d.X, y = ci.y - d.Y;
  int hx, hy;
  if (screen->GetCursorHotSpot(ci.handle, &hx, &hy)) {
    x -= hx;
    y -= hy;
  }
  // A pointer this far off the display cannot reach into it.
  if (x < -256 || y < -256 || x > d.W || y > d.H) return;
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
