// Input injection: one call that inserts input records (mouse or keyboard) into the input
// stream, the virtual-desktop metrics, and the virtual-key to scan-code map. Shaped after the
// system calls the injector makes, record layout and flag values included. On Linux the events
// go to the X server in $DISPLAY through XTest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qm::platform {

inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;

// Mouse flags.
inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;
inline constexpr int kWheelDelta = 120;  // one notch

// Keyboard flags.
inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;

// Metrics of the virtual desktop (all monitors): left, top, width, height.
inline constexpr int kXVirtualScreen = 76;
inline constexpr int kYVirtualScreen = 77;
inline constexpr int kCXVirtualScreen = 78;
inline constexpr int kCYVirtualScreen = 79;

inline constexpr uint32_t kMapVKToVSC = 0;

struct MouseInput {
  int32_t dx = 0, dy = 0;
  uint32_t mouseData = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t extraInfo = 0;
};

struct KeyboardInput {
  uint16_t vk = 0;
  uint16_t scan = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
  uint64_t extraInfo = 0;
};

// One input record: 40 bytes, as the system lays it out.
struct Input {
  uint32_t type = kInputMouse;
  union {
    MouseInput mi;
    KeyboardInput ki;
  };
  Input() : mi() {}
};
static_assert(sizeof(Input) == 40);

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // Inserts `count` records of `size` bytes each; returns how many were inserted.
  virtual uint32_t SendInput(uint32_t count, const Input* inputs, int size) = 0;
  virtual int GetSystemMetrics(int index) = 0;
  virtual uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) = 0;
};

class Desktops;

// XTest on the X server `display` ($DISPLAY when empty), connected on first use and again after
// the server went away. With `desktops`, a send from a thread that is not on its input desktop
// inserts nothing.
std::unique_ptr<InputSystem> NewXTestInput(const std::string& display = "", Desktops* desktops = nullptr);

// The process's input: XTest on $DISPLAY, following SystemDesktops().
InputSystem& SystemInput();

}  // namespace qm::platform
