// A screen for tests: its monitors, a desktop whose pixels a function gives, a pointer, a
// failure at every call that can fail, and counts of what is open.
#pragma once

#include <functional>

#include "platform/x11/screen.h"

namespace qm::platform {

// A desktop pixel at (x, y) as 0xRRGGBB.
using PixelSource = std::function<uint32_t(int x, int y)>;

// A pattern that differs from pixel to pixel and from place to place.
uint32_t TestPattern(int x, int y);

struct FakeScreen final : Screen {
  std::vector<Result<MonitorInfo>> monitors;
  Error failMonitors, failOpen, failMemory, failBitmap;
  bool failCopy = false;
  PixelSource pixel = TestPattern;

  CursorInfo cursor;  // what the cursor information reports
  bool failCursorInfo = false;
  bool failHotSpot = false;
  bool failCursorSize = false;
  CursorImage cursorImage;  // the image of cursor.handle, with its hot spot

  // Counts: objects alive now, copies made, and reads of the cursor information.
  int openScreens = 0, openMemory = 0, openBitmaps = 0, copies = 0, cursorReads = 0;

  Result<std::vector<Result<MonitorInfo>>> Monitors() override;
  Result<std::unique_ptr<ScreenContext>> OpenScreen() override;
};

}  // namespace qm::platform
