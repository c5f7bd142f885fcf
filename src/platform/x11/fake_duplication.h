// Graphics for tests: adapters and outputs as a test lays them out (a rotated output, a display
// on the second adapter), frames that come, time out or fail as scripted, textures of another
// size or format than the output, short or padded rows, and counts of what was made.
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "base/clock.h"
#include "platform/x11/duplication.h"
#include "platform/x11/fake_screen.h"

namespace qm::platform {

struct FakeOutputSpec {
  OutputDesc desc;
  HResult getDesc = hr::kOK;
  HResult queryOutput1 = hr::kOK;
  HResult duplicate = hr::kOK;
};

struct FakeAdapterSpec {
  std::vector<FakeOutputSpec> outputs;
  HResult createDevice = hr::kOK;
};

// What one AcquireNextFrame gives.
struct FakeFrame {
  HResult result = hr::kOK;
  bool image = true;                    // false: only the pointer changed
  std::chrono::milliseconds takes{0};   // how far the call moves the clock
};

struct FakeGraphics final : Graphics {
  std::vector<FakeAdapterSpec> adapters;
  HResult createFactory = hr::kOK;
  PixelSource pixel = TestPattern;

  // AcquireNextFrame takes the next entry; with none left it waits its whole time-out (moving
  // `clock` by it) and reports that nothing changed.
  std::deque<FakeFrame> frames;
  FakeClock* clock = nullptr;
  // When set, the duplication watches this screen's pointer as the system's does: a pointer
  // that changed since the last frame (place, shape, showing, or whether it can be read) comes
  // as a frame with only a pointer update when no scripted frame is left.
  const FakeScreen* pointerOf = nullptr;

  int textureFormat = kFormatB8G8R8A8;
  int textureWidth = 0, textureHeight = 0;  // when not 0, frames have this size instead of the output's
  int extraPitch = 0;                       // row pitch = width × 4 + this (negative: short rows)
  HResult queryTexture = hr::kOK;
  HResult createTexture = hr::kOK;
  HResult map = hr::kOK;

  // Counts: made in all, alive now, and calls.
  int factoriesMade = 0, duplicationsMade = 0, stagingMade = 0;
  int liveObjects = 0;  // every object handed out and not yet destroyed
  int copies = 0, heldFrames = 0, maps = 0;
  std::vector<uint32_t> acquireTimeouts;

  HResult CreateFactory(std::unique_ptr<Factory>* out) override;
  HResult CreateDevice(Adapter& adapter, std::unique_ptr<Device>* device,
                       std::unique_ptr<DeviceContext>* context) override;
};

}  // namespace qm::platform
