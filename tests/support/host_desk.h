// Test support: what a Host needs to capture and inject without an X server. The screen is one
// solid colour that the test changes; duplication cannot be set up, so every frame is a screen
// copy; the displays are a list the test edits; input goes through a process-independent
// injection thread into a recording fake. Every part is safe to use from several sessions.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "capture/capturer.h"
#include "capture/display.h"
#include "host/host.h"
#include "input/injection_thread.h"
#include "platform/x11/fake_duplication.h"
#include "platform/x11/fake_input.h"
#include "platform/x11/screen.h"

namespace qm::test {

// A desktop of one colour (0xRRGGBB, read at every copy) without a pointer; counts how often
// the screen was opened, which is once per capturer, and fails to open while told to.
class SolidScreen final : public platform::Screen {
 public:
  std::atomic<uint32_t> colour{0x203040};
  std::atomic<int> opened{0};
  std::atomic<bool> failOpen{false};

  Result<std::vector<Result<platform::MonitorInfo>>> Monitors() override {
    return std::vector<Result<platform::MonitorInfo>>{};
  }
  Result<std::unique_ptr<platform::ScreenContext>> OpenScreen() override {
    if (failOpen) return Error::New("no screen");
    opened.fetch_add(1);
    return std::unique_ptr<platform::ScreenContext>(new context(*this));
  }

 private:
  class bitmap final : public platform::Bitmap {
   public:
    bitmap(int w, int h) : w_(w), h_(h), bits_(size_t(w) * h * 4) {}
    int Width() const override { return w_; }
    int Height() const override { return h_; }
    uint8_t* Bits() override { return bits_.data(); }

   private:
    int w_, h_;
    std::vector<uint8_t> bits_;
  };
  class memory final : public platform::MemoryContext {
   public:
    explicit memory(SolidScreen& s) : s_(s) {}
    Result<std::unique_ptr<platform::Bitmap>> CreateBitmap(int w, int h) override {
      return std::unique_ptr<platform::Bitmap>(new bitmap(w, h));
    }
    bool CopyScreen(platform::Bitmap& into, int, int) override {
      uint32_t c = s_.colour.load();
      uint8_t px[4] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0};
      uint8_t* p = into.Bits();
      for (size_t i = 0, n = size_t(into.Width()) * into.Height(); i < n; ++i) std::memcpy(p + i * 4, px, 4);
      return true;
    }
    void DrawCursor(platform::Bitmap&, int, int, uint64_t) override {}

   private:
    SolidScreen& s_;
  };
  class context final : public platform::ScreenContext {
   public:
    explicit context(SolidScreen& s) : s_(s) {}
    Result<std::unique_ptr<platform::MemoryContext>> CreateMemoryContext() override {
      return std::unique_ptr<platform::MemoryContext>(new memory(s_));
    }
    bool GetCursorInfo(platform::CursorInfo*) override { return false; }
    bool GetCursorHotSpot(uint64_t, int*, int*) override { return false; }

   private:
    SolidScreen& s_;
  };
};

struct HostDesk {
  HostDesk() { graphics.createFactory = platform::hr::kFail; }

  FakeClock clock;
  SolidScreen screen;
  platform::FakeGraphics graphics;  // read only by the capturers once set up
  platform::FakeInput input;
  platform::Desktops desktops{"Default"};
  input::InjectionThread injection{input, desktops, clock};

  void SetDisplays(std::vector<capture::Display> d) {
    std::lock_guard<std::mutex> lk(mu_);
    displays_ = std::move(d);
  }
  // Listing the displays fails with `e` from now on (nil: works again).
  void FailDisplays(Error e) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_ = std::move(e);
  }

  host::Seams Seams() {
    host::Seams s;
    s.Capture = capture::Backend{&screen, &graphics, &clock};
    s.Displays = [this]() -> Result<std::vector<capture::Display>> {
      std::lock_guard<std::mutex> lk(mu_);
      if (fail_) return fail_;
      return displays_;
    };
    s.Injection = &injection;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<capture::Display> displays_{{0, 0, 0, 200, 100, true, "one"}};
  Error fail_;
};

}  // namespace qm::test
