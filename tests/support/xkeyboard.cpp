#include "support/xkeyboard.h"

#include <cstring>

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::test {

struct DeviceKeyboard::Impl {
  ::Display* dpy = nullptr;
  XDevice* dev = nullptr;
  ~Impl() {
    if (dev) XCloseDevice(dpy, dev);
    XCloseDisplay(dpy);
  }
};

DeviceKeyboard::DeviceKeyboard(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  for (int i = 0; i < n && !impl->dev; i++) {
    if (info[i].use == XISlaveKeyboard && !std::strstr(info[i].name, "XTEST")) impl->dev = XOpenDevice(dpy, info[i].deviceid);
  }
  if (info) XIFreeDeviceInfo(info);
  if (impl->dev) impl_ = std::move(impl);
}

DeviceKeyboard::~DeviceKeyboard() = default;

void DeviceKeyboard::Key(unsigned long keysym, bool down) {
  KeyCode code = XKeysymToKeycode(impl_->dpy, keysym);
  if (code == 0) return;
  XTestFakeDeviceKeyEvent(impl_->dpy, impl_->dev, code, down ? True : False, nullptr, 0, CurrentTime);
  XSync(impl_->dpy, False);
}

void DeviceKeyboard::Chord(const std::vector<unsigned long>& keysyms) {
  for (unsigned long k : keysyms) Key(k, true);
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) Key(*it, false);
}

void DeviceKeyboard::Type(const std::string& text) {
  for (char c : text) {
    unsigned long sym = c == ' ' ? XK_space : static_cast<unsigned long>(static_cast<unsigned char>(c));
    Key(sym, true);
    Key(sym, false);
  }
}

}  // namespace qm::test
