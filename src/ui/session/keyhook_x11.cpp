#include "ui/session/keyhook.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "platform/x11/injected_keys.h"
#include "platform/x11/keytables.h"
#include "platform/x11/xconnection.h"
#include "ui/kit/window.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace qm::ui {

namespace {

void wakeUp(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

KeyHook::KeyHook(const std::string& display) {
  auto c = platform::x11::Connection::Open(display);
  if (!c.ok()) return;
  conn_ = std::move(*c);
  Display* dpy = conn_->get();
  int event, error;
  if (!XQueryExtension(dpy, "XInputExtension", &xiOpcode_, &event, &error)) return;
  int major = 2, minor = 0;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2) return;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;
  // Changes of the device list (a keyboard plugged in) come as hierarchy events.
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_HierarchyChanged);
  XIEventMask em{XIAllDevices, int(sizeof mask), mask};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &em, 1);
  // The marks on this program's own injected keys are properties of the root window.
  XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
  listDevices();
  if (!conn_->Sync() || master_ == 0) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return;
  }
  ok_ = true;
}

KeyHook::~KeyHook() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lk(cmdMu_);
      quit_ = true;
    }
    wakeUp(wake_);
    thread_.join();
  }
  // Commands that came after the end are answered: nothing is held.
  for (Command& c : cmds_) c.done->set_value(false);
  if (wake_ >= 0) ::close(wake_);
}

bool KeyHook::lost() const { return !conn_ || conn_->Lost(); }

void KeyHook::listDevices() {
  Display* dpy = conn_->get();
  Atom xtestProp = XInternAtom(dpy, "XTEST Device", False);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy, XIAllDevices, &n);
  master_ = 0;
  injectors_.clear();
  int pointerPair = 0;
  int client = 0;
  if (XIGetClientPointer(dpy, None, &client)) pointerPair = client;
  for (int i = 0; i < n; i++) {
    const XIDeviceInfo& d = info[i];
    // The keyboard paired with the client pointer, else the first master keyboard.
    if (d.use == XIMasterKeyboard && (master_ == 0 || d.attachment == pointerPair)) master_ = d.deviceid;
    if (d.use != XISlaveKeyboard && d.use != XIFloatingSlave) continue;
    bool xtest = std::strstr(d.name, "XTEST") != nullptr;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(dpy, d.deviceid, xtestProp, 0, 1, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data) {
      if (items == 1 && format == 8) xtest = data[0] != 0;
      XFree(data);
    }
    if (xtest) injectors_.insert(d.deviceid);
  }
  if (info) XIFreeDeviceInfo(info);
}

void KeyHook::Register(unsigned long window, KeySink sink) {
  std::unique_lock<std::shared_mutex> lk(sinksMu_);
  sinks_[window] = std::move(sink);
}

void KeyHook::Unregister(unsigned long window) {
  Hold(window, false);
  std::unique_lock<std::shared_mutex> lk(sinksMu_);
  sinks_.erase(window);
}

bool KeyHook::Hold(unsigned long window, bool on) {
  if (!ok_) return false;
  std::promise<bool> done;
  auto answer = done.get_future();
  {
    std::lock_guard<std::mutex> lk(cmdMu_);
    if (quit_) return false;
    cmds_.push_back({window, on, &done});
  }
  wakeUp(wake_);
  return answer.get();
}

bool KeyHook::grab(unsigned long window, bool on) {
  Display* dpy = conn_->get();
  if (conn_->Lost()) return false;
  if (!on) {
    if (held_ == window && held_ != 0) {
      XIUngrabDevice(dpy, master_, CurrentTime);
      held_ = 0;
      conn_->Sync();
    }
    return false;
  }
  // Held already for this window: grabbed again all the same, since the server lets a grab go
  // by itself when its window stops being viewable (as it may when the window changes mode).
  if (held_ != 0 && held_ != window) XIUngrabDevice(dpy, master_, CurrentTime);
  held_ = 0;
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask, XI_KeyPress);
  XISetMask(mask, XI_KeyRelease);
  XIEventMask em{master_, int(sizeof mask), mask};
  int status = -1;
  // A window that is gone makes the grab an error, not a refusal: both mean not held.
  int err = conn_->Checked([&] {
    status = XIGrabDevice(dpy, master_, window, CurrentTime, None, XIGrabModeAsync, XIGrabModeAsync, False, &em);
  });
  if (err == 0 && status == GrabSuccess) held_ = window;
  return held_ == window;
}

void KeyHook::onMark(unsigned long atom, bool set) {
  auto it = markAtoms_.find(atom);
  if (it == markAtoms_.end()) {
    // Each name is asked for once: the root window's other properties change often.
    int mark = -1;
    if (char* name = XGetAtomName(conn_->get(), atom)) {
      int code = 0;
      bool down = false;
      if (platform::x11::ParseInjectedKeyMark(name, &code, &down)) mark = code * 2 + (down ? 1 : 0);
      XFree(name);
    }
    it = markAtoms_.emplace(atom, mark).first;
  }
  if (it->second < 0) return;
  if (set) {
    marked_.insert(it->second);
  } else {
    marked_.erase(it->second);
  }
}

void KeyHook::onKey(void* event) {
  const auto* ev = static_cast<const XIDeviceEvent*>(event);
  const bool down = ev->evtype == XI_KeyPress;  // a repeat is one more press
  // Keys this program injects (a host typing what its viewer typed) never go on, nor do the
  // server's repeats of one it holds down, which come from the master keyboard itself; every
  // other program's injected keys are keys like the keyboard's.
  const int code = ev->detail;
  if (injectors_.count(ev->sourceid)) {
    if (marked_.count(code * 2 + (down ? 1 : 0))) {
      if (down) {
        ownHeld_.insert(code);
      } else {
        ownHeld_.erase(code);
      }
      return;
    }
    if (!down) ownHeld_.erase(code);
  }
  if (down && (ev->flags & XIKeyRepeat) && ownHeld_.count(code)) return;
  unsigned long sym = XkbKeycodeToKeysym(conn_->get(), KeyCode(ev->detail), 0, 0);
  bool extended = false;
  uint16_t vk = platform::keys::VirtualKey(sym, &extended);
  if (vk == 0) return;
  const uint16_t scan = platform::keys::ScanCode(vk);
  std::shared_lock<std::shared_mutex> lk(sinksMu_);
  auto it = sinks_.find(ev->event);
  if (it != sinks_.end() && it->second) it->second(vk, scan, down, extended);
}

void KeyHook::run() {
  Display* dpy = conn_->get();
  for (;;) {
    std::deque<Command> todo;
    {
      std::lock_guard<std::mutex> lk(cmdMu_);
      if (quit_) break;
      todo.swap(cmds_);
    }
    for (Command& c : todo) c.done->set_value(grab(c.window, c.on));
    while (!conn_->Lost() && XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == PropertyNotify) {
        onMark(e.xproperty.atom, e.xproperty.state == PropertyNewValue);
        continue;
      }
      if (e.type != GenericEvent || e.xcookie.extension != xiOpcode_) continue;
      if (!XGetEventData(dpy, &e.xcookie)) continue;
      switch (e.xcookie.evtype) {
        case XI_KeyPress:
        case XI_KeyRelease:
          onKey(e.xcookie.data);
          break;
        case XI_HierarchyChanged:
          listDevices();
          break;
      }
      XFreeEventData(dpy, &e.xcookie);
    }
    if (conn_->Lost()) {
      // The display went away: commands are answered until the hook is gone.
      held_ = 0;
      pollfd p{wake_, POLLIN, 0};
      ::poll(&p, 1, -1);
    } else {
      pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[0].revents & (POLLHUP | POLLERR)) XPending(dpy);  // lets Xlib notice the loss
    }
    uint64_t n;
    (void)!::read(wake_, &n, sizeof n);
  }
}

namespace {

struct ProcessHook {
  std::mutex mu;
  std::shared_ptr<KeyHook> hook;
  bool tried = false;
};
ProcessHook& processHook() {
  static auto* p = new ProcessHook();  // never destroyed: sinks may run while the process ends
  return *p;
}

std::shared_ptr<KeyHook> currentHook(bool start) {
  ProcessHook& p = processHook();
  std::lock_guard<std::mutex> lk(p.mu);
  if (start && (!p.tried || (p.hook && p.hook->lost()))) {
    p.tried = true;
    p.hook.reset();
    auto h = std::make_shared<KeyHook>(ToolkitDisplay());
    if (h->ok()) p.hook = std::move(h);
  }
  return p.hook;
}

}  // namespace

std::pair<std::function<void()>, bool> registerKeySink(unsigned long window, KeySink sink) {
  auto h = currentHook(true);
  if (!h || window == 0) return {[] {}, false};
  h->Register(window, std::move(sink));
  return {[h, window] { h->Unregister(window); }, true};
}

bool holdKeys(unsigned long window, bool on) {
  auto h = currentHook(false);
  return h && h->Hold(window, on);
}

}  // namespace qm::ui
