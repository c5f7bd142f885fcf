// The input stand-in on X11: XTest events on a connection of its own, made again when the
// server went away. Pointer positions arrive normalised to 0..65535 over the virtual desktop,
// which on X is the root window.

#include <cmath>
#include <map>
#include <mutex>

#include "platform/x11/desktops.h"
#include "platform/x11/injected_keys.h"
#include "platform/x11/input.h"
#include "platform/x11/keytables.h"
#include "platform/x11/xconnection.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qm::platform {
namespace {

using x11::Connection;

class XTestInput final : public InputSystem {
 public:
  XTestInput(std::string display, Desktops* desktops) : display_(std::move(display)), desktops_(desktops) {}

  uint32_t SendInput(uint32_t count, const Input* inputs, int size) override {
    if (size != static_cast<int>(sizeof(Input))) return 0;
    if (desktops_ && !desktops_->ThreadOnInputDesktop()) return 0;
    std::lock_guard<std::mutex> lk(m_);
    Connection* c = connectLocked();
    if (!c) return 0;
    uint32_t sent = 0;
    for (uint32_t i = 0; i < count; i++) {
      bool ok = false;
      // The round trip of Checked tells a refused event and a vanished server from success.
      int code = c->Checked([&] { ok = inputs[i].type == kInputMouse ? mouse(*c, inputs[i].mi) : key(*c, inputs[i].ki); });
      if (code < 0) conn_.reset();
      if (!ok || code != 0) break;
      sent++;
    }
    return sent;
  }

  int GetSystemMetrics(int index) override {
    if (index != kXVirtualScreen && index != kYVirtualScreen && index != kCXVirtualScreen && index != kCYVirtualScreen) {
      return 0;
    }
    std::lock_guard<std::mutex> lk(m_);
    Connection* c = connectLocked();
    int w = 0, h = 0;
    if (!c || !rootSize(*c, &w, &h)) return 0;
    if (index == kCXVirtualScreen) return w;
    if (index == kCYVirtualScreen) return h;
    return 0;  // the root window starts at 0, 0
  }

  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override {
    return mapType == kMapVKToVSC ? keys::ScanCode(code) : 0;
  }

 private:
  Connection* connectLocked() {
    if (conn_ && conn_->Lost()) conn_.reset();
    if (!conn_) {
      auto c = Connection::Open(display_);
      if (!c.ok()) return nullptr;
      int ev, er, major, minor;
      if (!XTestQueryExtension((*c)->get(), &ev, &er, &major, &minor)) return nullptr;
      conn_ = std::move(c).value();
      restV_ = restH_ = 0;
      marks_.clear();
    }
    return conn_.get();
  }

  static bool rootSize(Connection& c, int* w, int* h) {
    Window root;
    int x, y;
    unsigned int width, height, border, depth;
    if (!XGetGeometry(c.get(), c.root(), &root, &x, &y, &width, &height, &border, &depth) || c.Lost()) return false;
    *w = static_cast<int>(width);
    *h = static_cast<int>(height);
    return true;
  }

  bool mouse(Connection& c, const MouseInput& mi) {
    ::Display* dpy = c.get();
    if (mi.flags & kMouseMove) {
      if (mi.flags & kMouseAbsolute) {
        int w = 0, h = 0;
        if (!rootSize(c, &w, &h)) return false;
        // 0..65535 spans the first to the last pixel; outside values land off the screen,
        // where the server stops the pointer at the edge.
        long x = std::lround(static_cast<double>(mi.dx) * (w - 1) / 65535.0);
        long y = std::lround(static_cast<double>(mi.dy) * (h - 1) / 65535.0);
        XTestFakeMotionEvent(dpy, -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(dpy, mi.dx, mi.dy, CurrentTime);
      }
    }
    struct {
      uint32_t flag;
      unsigned button;
      bool down;
    } const buttons[] = {{kMouseLeftDown, 1, true},   {kMouseLeftUp, 1, false},  {kMouseRightDown, 3, true},
                         {kMouseRightUp, 3, false},   {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false}};
    for (const auto& b : buttons) {
      if (mi.flags & b.flag) XTestFakeButtonEvent(dpy, b.button, b.down, CurrentTime);
    }
    if (mi.flags & kMouseWheel) wheel(dpy, static_cast<int32_t>(mi.mouseData), &restV_, 4, 5);
    if (mi.flags & kMouseHWheel) wheel(dpy, static_cast<int32_t>(mi.mouseData), &restH_, 7, 6);
    return true;
  }

  // Wheel data comes in 120ths of a notch; X knows whole notches as button clicks, so the
  // remainder waits for the next event.
  static void wheel(::Display* dpy, int32_t data, int* rest, unsigned positive, unsigned negative) {
    int total = *rest + data;
    int steps = total / kWheelDelta;
    *rest = total % kWheelDelta;
    unsigned button = steps > 0 ? positive : negative;
    for (int i = 0; i < std::abs(steps); i++) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
  }

  bool key(Connection& c, const KeyboardInput& ki) {
    unsigned long sym = keys::Keysym(ki.vk, ki.scan, ki.flags & kKeyExtended);
    if (sym == 0) return false;
    KeyCode code = XKeysymToKeycode(c.get(), sym);
    if (code == 0) return false;
    const bool down = !(ki.flags & kKeyUp);
    // Marked, so that a session window of this program on this desktop does not send the key
    // on to the computer it shows (which may be the one this key came from).
    const Atom mark = markAtom(c, code, down);
    const long one = 1;
    if (mark) {
      XChangeProperty(c.get(), c.root(), mark, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&one), 1);
    }
    XTestFakeKeyEvent(c.get(), code, down, CurrentTime);
    if (mark) XDeleteProperty(c.get(), c.root(), mark);
    return true;
  }

  Atom markAtom(Connection& c, KeyCode code, bool down) {
    const unsigned key = unsigned(code) * 2 + (down ? 1 : 0);
    auto it = marks_.find(key);
    if (it != marks_.end()) return it->second;
    const Atom a = XInternAtom(c.get(), x11::InjectedKeyMark(code, down).c_str(), False);
    marks_[key] = a;
    return a;
  }

  const std::string display_;
  Desktops* const desktops_;
  std::mutex m_;
  std::unique_ptr<Connection> conn_;
  int restV_ = 0, restH_ = 0;
  std::map<unsigned, Atom> marks_;  // of conn_, by key code and direction
};

}  // namespace

std::unique_ptr<InputSystem> NewXTestInput(const std::string& display, Desktops* desktops) {
  return std::make_unique<XTestInput>(display, desktops);
}

InputSystem& SystemInput() {
  // Never destroyed: the process's injection thread sends through it until the process ends.
  static auto* input = new XTestInput("", &SystemDesktops());
  return *input;
}

}  // namespace qm::platform
