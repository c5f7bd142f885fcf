#include "input/injector.h"

#include <vector>

namespace qm::input {

using namespace platform;

std::unique_ptr<Injector> New() { return std::make_unique<Injector>(); }
std::unique_ptr<Injector> New(InjectionThread& thread) { return std::make_unique<Injector>(&thread); }

Injector::Injector(InjectionThread* thread) : thread_(thread) {}

InputSystem& Injector::system() { return thread_ ? thread_->system() : SystemInput(); }

void Injector::MouseMove(int x, int y) {
  // The metrics are read on the caller's thread; the thread is started only to send.
  InputSystem& sys = system();
  int32_t left = sys.GetSystemMetrics(kXVirtualScreen);
  int32_t top = sys.GetSystemMetrics(kYVirtualScreen);
  int32_t width = sys.GetSystemMetrics(kCXVirtualScreen);
  int32_t height = sys.GetSystemMetrics(kCYVirtualScreen);
  if (width < 2 || height < 2) return;
  // 0..65535 spans the first to the last pixel; points outside give values outside, unclamped.
  int64_t dx = (static_cast<int64_t>(x) - left) * 65535 / (width - 1);
  int64_t dy = (static_cast<int64_t>(y) - top) * 65535 / (height - 1);
  sendMouse(static_cast<int32_t>(dx), static_cast<int32_t>(dy), 0, kMouseMove | kMouseVirtualDesk | kMouseAbsolute);
}

void Injector::MouseButton(int button, bool down) {
  static constexpr uint32_t kDown[] = {kMouseLeftDown, kMouseRightDown, kMouseMiddleDown};
  static constexpr uint32_t kUp[] = {kMouseLeftUp, kMouseRightUp, kMouseMiddleUp};
  if (button < 0 || button > 2) return;
  {
    std::lock_guard<std::mutex> lk(mu_);
    buttons_[button] = down;
  }
  sendMouse(0, 0, 0, down ? kDown[button] : kUp[button]);
}

void Injector::Wheel(int dx, int dy) {
  if (dy != 0) sendMouse(0, 0, static_cast<uint32_t>(dy), kMouseWheel);
  if (dx != 0) sendMouse(0, 0, static_cast<uint32_t>(dx), kMouseHWheel);
}

void Injector::Key(uint16_t vk, uint16_t scan, bool down, bool extended) {
  if (vk == 0 || vk >= 255) return;
  if (scan == 0) scan = static_cast<uint16_t>(system().MapVirtualKey(vk, kMapVKToVSC));
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) {
      keys_[vk] = keyState{scan, extended};
    } else {
      keys_.erase(vk);
    }
  }
  sendKey(vk, scan, down, extended);
}

void Injector::ReleaseAll() {
  std::unordered_map<uint16_t, keyState> keys;
  std::array<bool, 3> buttons;
  {
    std::lock_guard<std::mutex> lk(mu_);
    keys.swap(keys_);
    buttons = buttons_;
  }
  for (const auto& [vk, k] : keys) sendKey(vk, k.scan, false, k.extended);
  for (int i = 0; i < 3; i++) {
    if (buttons[i]) MouseButton(i, false);
  }
}

bool Injector::sendMouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  Input in;
  in.type = kInputMouse;
  in.mi = MouseInput{dx, dy, data, flags, 0, 0};
  return send(in);
}

bool Injector::sendKey(uint16_t vk, uint16_t scan, bool down, bool extended) {
  Input in;
  in.type = kInputKeyboard;
  in.ki = KeyboardInput{vk, scan, (down ? 0u : kKeyUp) | (extended ? kKeyExtended : 0u), 0, 0};
  return send(in);
}

bool Injector::send(const Input& in) {
  InjectionThread& t = thread_ ? *thread_ : InjectionThread::Process();
  InputSystem& sys = t.system();
  return t.onInputDesktop([&sys, in] { return sys.SendInput(1, &in, sizeof(Input)) == 1; });
}

}  // namespace qm::input
