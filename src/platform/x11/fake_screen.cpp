#include "platform/x11/fake_screen.h"

namespace qm::platform {
namespace {

class FakeBitmap final : public Bitmap {
 public:
  FakeBitmap(FakeScreen& s, int w, int h) : s_(s), w_(w), h_(h), bits_(static_cast<size_t>(w) * h * 4) {
    s_.openBitmaps++;
  }
  ~FakeBitmap() override { s_.openBitmaps--; }
  int Width() const override { return w_; }
  int Height() const override { return h_; }
  uint8_t* Bits() override { return bits_.data(); }

 private:
  FakeScreen& s_;
  int w_, h_;
  std::vector<uint8_t> bits_;
};

class FakeMemory final : public MemoryContext {
 public:
  explicit FakeMemory(FakeScreen& s) : s_(s) { s_.openMemory++; }
  ~FakeMemory() override { s_.openMemory--; }

  Result<std::unique_ptr<Bitmap>> CreateBitmap(int width, int height) override {
    if (s_.failBitmap) return s_.failBitmap;
    return std::unique_ptr<Bitmap>(new FakeBitmap(s_, width, height));
  }

  bool CopyScreen(Bitmap& into, int x, int y) override {
    if (s_.failCopy) return false;
    s_.copies++;
    uint8_t* p = into.Bits();
    for (int row = 0; row < into.Height(); row++) {
      for (int col = 0; col < into.Width(); col++, p += 4) {
        uint32_t v = s_.pixel(x + col, y + row);
        p[0] = v & 0xff;
        p[1] = (v >> 8) & 0xff;
        p[2] = (v >> 16) & 0xff;
        p[3] = 0;
      }
    }
    return true;
  }

  void DrawCursor(Bitmap& into, int x, int y, uint64_t handle) override {
    if (handle != s_.cursor.handle) return;
    DrawCursorImage(into.Bits(), into.Width(), into.Height(), into.Width() * 4, x, y, s_.cursorImage);
  }

 private:
  FakeScreen& s_;
};

class FakeContext final : public ScreenContext {
 public:
  explicit FakeContext(FakeScreen& s) : s_(s) { s_.openScreens++; }
  ~FakeContext() override { s_.openScreens--; }

  Result<std::unique_ptr<MemoryContext>> CreateMemoryContext() override {
    if (s_.failMemory) return s_.failMemory;
    return std::unique_ptr<MemoryContext>(new FakeMemory(s_));
  }

  bool GetCursorInfo(CursorInfo* out) override {
    s_.cursorReads++;
    if (s_.failCursorInfo) return false;
    *out = s_.cursor;
    return true;
  }

  bool GetCursorHotSpot(uint64_t handle, int* x, int* y) override {
    if (s_.failHotSpot || handle != s_.cursor.handle) return false;
    *x = s_.cursorImage.hotX;
    *y = s_.cursorImage.hotY;
    return true;
  }

  bool GetCursorSize(uint64_t handle, int* w, int* h) override {
    if (s_.failCursorSize || handle != s_.cursor.handle) return false;
    *w = s_.cursorImage.width;
    *h = s_.cursorImage.height;
    return true;
  }

 private:
  FakeScreen& s_;
};

}  // namespace

uint32_t TestPattern(int x, int y) {
  uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u;
  return (h ^ (h >> 13)) & 0xffffff;
}

Result<std::vector<Result<MonitorInfo>>> FakeScreen::Monitors() {
  if (failMonitors) return failMonitors;
  return monitors;
}

Result<std::unique_ptr<ScreenContext>> FakeScreen::OpenScreen() {
  if (failOpen) return failOpen;
  return std::unique_ptr<ScreenContext>(new FakeContext(*this));
}

}  // namespace qm::platform
