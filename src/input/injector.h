// The input injector of one host session: turns the viewer's pointer, button, wheel and key
// messages into input on this computer, and remembers what it holds down so that ReleaseAll
// can let go of it when the session ends. Safe to call from several threads; every event goes
// out through the process's injection thread, and a call returns once its event was sent.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "input/injection_thread.h"

namespace qm::input {

class Injector {
 public:
  // Nothing held; events go through `thread`, or the process's thread when null.
  explicit Injector(InjectionThread* thread = nullptr);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // Moves the pointer to desktop pixel (x, y) of the whole virtual desktop.
  void MouseMove(int x, int y);
  // Presses or releases button 0 (left), 1 (right) or 2 (middle); other values are ignored.
  void MouseButton(int button, bool down);
  // Horizontal and vertical wheel movement, in the system's units (120 a notch).
  void Wheel(int dx, int dy);
  // Presses or releases one key by virtual-key code; a scan code of 0 is looked up.
  void Key(uint16_t vk, uint16_t scan, bool down, bool extended);
  // Releases every key and button that this injector holds.
  void ReleaseAll();

 private:
  struct keyState {
    uint16_t scan = 0;
    bool extended = false;
  };

  bool sendMouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags);
  bool sendKey(uint16_t vk, uint16_t scan, bool down, bool extended);
  bool send(const platform::Input& in);
  platform::InputSystem& system();

  InjectionThread* const thread_;
  std::mutex mu_;  // guards keys_ and buttons_ only; never held while sending
  std::unordered_map<uint16_t, keyState> keys_;
  std::array<bool, 3> buttons_{};
};

// A new injector with nothing held, on the process's injection thread (or another, for tests).
std::unique_ptr<Injector> New();
std::unique_ptr<Injector> New(InjectionThread& thread);

}  // namespace qm::input
