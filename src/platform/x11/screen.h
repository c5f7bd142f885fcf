// The screen as the capturer sees it: the monitors of the desktop, the screen's device context
// with a memory context and 32-bit frame bitmaps (DIB sections) to copy into, and the mouse
// pointer. Shaped after the system calls the capturer makes, with their failure points; on
// Linux it is the X server in $DISPLAY (RandR monitors, MIT-SHM copies, XFixes cursor).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/x11/cursor_image.h"

namespace qm::platform {

// One monitor as the monitor-information call reports it (desktop pixels, right and bottom
// exclusive).
struct MonitorInfo {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
  std::string device;  // the monitor's device name
};

// A 32-bit bitmap of its own memory: width × height pixels of 4 bytes (blue, green, red and an
// unused byte), rows top-down, `width * 4` bytes a row.
class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  virtual uint8_t* Bits() = 0;
};

// The cursor information record: whether the pointer is showing, its handle (0 when none) and
// its screen position (the hot spot's place).
struct CursorInfo {
  bool showing = false;
  uint64_t handle = 0;
  int x = 0, y = 0;
};

// A memory context compatible with the screen, holding the bitmap that copies go into.
class MemoryContext {
 public:
  virtual ~MemoryContext() = default;
  // A new W × H bitmap; the caller selects it by using it.
  virtual Result<std::unique_ptr<Bitmap>> CreateBitmap(int width, int height) = 0;
  // Copies the screen area at (x, y) of the bitmap's size into the bitmap; false on failure.
  virtual bool CopyScreen(Bitmap& into, int x, int y) = 0;
  // Draws the cursor `handle` with its own size and alpha, its top-left corner at (x, y) of the
  // bitmap, clipped to the bitmap.
  virtual void DrawCursor(Bitmap& into, int x, int y, uint64_t handle) = 0;
  // Completes drawing that may still be queued (nothing is queued on Linux).
  virtual void Flush() {}
};

// The screen's device context.
class ScreenContext {
 public:
  virtual ~ScreenContext() = default;
  virtual Result<std::unique_ptr<MemoryContext>> CreateMemoryContext() = 0;
  // False when the cursor information cannot be read.
  virtual bool GetCursorInfo(CursorInfo* out) = 0;
  // The hot spot of cursor `handle`; false when its icon information cannot be read.
  virtual bool GetCursorHotSpot(uint64_t handle, int* x, int* y) = 0;
  // The size of cursor `handle`'s image (its icon bitmaps), which DrawCursor covers at most;
  // false when it cannot be read.
  virtual bool GetCursorSize(uint64_t, int*, int*) { return false; }
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Every monitor, each with its information or the reason it could not be read; an error when
  // the monitors cannot be enumerated at all.
  virtual Result<std::vector<Result<MonitorInfo>>> Monitors() = 0;
  // The screen's device context.
  virtual Result<std::unique_ptr<ScreenContext>> OpenScreen() = 0;
};

// The screen of the X server `display` ($DISPLAY when empty).
std::unique_ptr<Screen> NewXScreen(const std::string& display = "");

// The process's screen: the X server in $DISPLAY, read at each call.
Screen& SystemScreen();

}  // namespace qm::platform
