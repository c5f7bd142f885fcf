// The keyboard hook on an Xvfb of its own: keys from the keyboard device, and keys other programs
// inject through XTest, reach the sink of the window the keyboard is held for and not the window;
// keys this program injects as a host never reach a sink; a refused grab and a release leave the
// keys to the window.
#include "ui/session/keyhook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/x11/input.h"
#include "support/eventually.h"
#include "support/xkeyboard.h"
#include "support/xvfb_suite.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace qm::ui {
namespace {

using namespace std::chrono_literals;

struct Key {
  uint16_t vk, scan;
  bool down, ext;
  bool operator==(const Key&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Key& k) {
  return o << std::hex << "{vk " << k.vk << " scan " << k.scan << (k.down ? " down" : " up") << (k.ext ? " ext}" : "}");
}

// What a sink was given; shared with the hook's thread.
struct Got {
  std::mutex mu;
  std::vector<Key> keys;
  std::vector<Key> take() {
    std::lock_guard<std::mutex> lk(mu);
    return std::exchange(keys, {});
  }
};

// A mapped, focused window that records the key presses it gets itself.
class Target {
 public:
  explicit Target(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 200, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XWindowEvent(dpy_, win_, StructureNotifyMask, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Target() { XCloseDisplay(dpy_); }
  unsigned long id() const { return win_; }
  // The keysyms of the presses that reached the window since the last call.
  std::vector<unsigned long> presses() {
    XSync(dpy_, False);
    std::vector<unsigned long> out;
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == KeyPress) out.push_back(XLookupKeysym(&e.xkey, 0));
    }
    return out;
  }
  ::Display* dpy() const { return dpy_; }
  // Unmapped and mapped again, with the focus back.
  void remap() {
    XUnmapWindow(dpy_, win_);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XWindowEvent(dpy_, win_, StructureNotifyMask, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  ::Display* dpy_;
  Window win_ = 0;
};

class Hook : public test::XvfbSuite {
 protected:
  // Made once the suite's X server is known to run: without it there is nothing to open.
  void SetUp() override {
    XvfbSuite::SetUp();
    if (HasFatalFailure()) return;
    target_ = std::make_unique<Target>(display());
    keyboard_ = std::make_unique<test::DeviceKeyboard>(display());
  }
  void injectCore(unsigned long keysym) {
    KeyCode code = XKeysymToKeycode(target().dpy(), keysym);
    XTestFakeKeyEvent(target().dpy(), code, True, CurrentTime);
    XTestFakeKeyEvent(target().dpy(), code, False, CurrentTime);
    XSync(target().dpy(), False);
  }
  // The keys the sink got once `n` have come (or a moment passed).
  std::vector<Key> keys(size_t n, std::chrono::milliseconds wait = 2s) {
    test::Eventually([&] {
      std::lock_guard<std::mutex> lk(got->mu);
      return got->keys.size() >= n;
    }, wait);
    return got->take();
  }

  std::unique_ptr<Target> target_;
  std::unique_ptr<test::DeviceKeyboard> keyboard_;
  Target& target() { return *target_; }
  test::DeviceKeyboard& keyboard() { return *keyboard_; }
  std::shared_ptr<Got> got = std::make_shared<Got>();
};

KeySink recorder(const std::shared_ptr<Got>& got) {
  return [g = got](uint16_t vk, uint16_t scan, bool down, bool ext) {
    std::lock_guard<std::mutex> lk(g->mu);
    g->keys.push_back({vk, scan, down, ext});
    return true;
  };
}

TEST_F(Hook, TheHeldKeyboardGivesTheSinkEveryKeyButThisProgramsInjectedOnes) {
  ASSERT_TRUE(keyboard().ok());
  KeyHook hook(display());
  ASSERT_TRUE(hook.ok());
  hook.Register(target().id(), recorder(got));
  ASSERT_TRUE(hook.Hold(target().id(), true));
  EXPECT_TRUE(hook.Hold(target().id(), true));  // holding again is fine

  // Keys the desktop would take, each press and release.
  keyboard().Chord({XK_Super_L});
  keyboard().Chord({XK_Alt_L, XK_Tab});
  keyboard().Chord({XK_Control_R, XK_Escape});
  keyboard().Chord({XK_a});
  const std::vector<Key> want = {
      {0x5B, 0x5B, true, true},  {0x5B, 0x5B, false, true},                                 // Super
      {0xA4, 0x38, true, false}, {0x09, 0x0F, true, false}, {0x09, 0x0F, false, false},
      {0xA4, 0x38, false, false},                                                          // Alt+Tab
      {0xA3, 0x1D, true, true},  {0x1B, 0x01, true, false}, {0x1B, 0x01, false, false},
      {0xA3, 0x1D, false, true},                                                           // right Ctrl+Esc
      {0x41, 0x1E, true, false}, {0x41, 0x1E, false, false},                               // A
  };
  EXPECT_EQ(keys(want.size()), want);
  EXPECT_TRUE(target().presses().empty());  // the window itself got none of them

  // Keys another program injects (xdotool, an on-screen keyboard) are keys like the keyboard's.
  injectCore(XK_b);
  EXPECT_EQ(keys(2), (std::vector<Key>{{0x42, 0x30, true, false}, {0x42, 0x30, false, false}}));
  EXPECT_TRUE(target().presses().empty());

  // Keys this program injects as a host are offered to no sink (and, with the keyboard held, to
  // nobody), also while held long enough for the server to repeat them. The keys after them
  // come alone.
  auto injector = platform::NewXTestInput(display());
  auto send = [&](uint16_t vk, uint16_t scan, bool down) {
    platform::Input in;
    in.type = platform::kInputKeyboard;
    in.ki.vk = vk;
    in.ki.scan = scan;
    in.ki.flags = down ? 0 : platform::kKeyUp;
    ASSERT_EQ(injector->SendInput(1, &in, sizeof in), 1u);
  };
  send('C', 0x2E, true);
  send('C', 0x2E, false);
  send(0x10, 0x2A, true);
  send('D', 0x20, true);
  send('D', 0x20, false);
  send(0x10, 0x2A, false);
  send('E', 0x12, true);  // held past the server's repeat delay (660 ms)
  std::this_thread::sleep_for(1s);
  send('E', 0x12, false);
  injectCore(XK_y);
  keyboard().Chord({XK_z});
  EXPECT_EQ(keys(4), (std::vector<Key>{{0x59, 0x15, true, false}, {0x59, 0x15, false, false},
                                       {0x5A, 0x2C, true, false}, {0x5A, 0x2C, false, false}}));
  EXPECT_TRUE(target().presses().empty());

  // Released: the keys go to the window again, none to the sink.
  EXPECT_FALSE(hook.Hold(target().id(), false));
  keyboard().Chord({XK_c});
  EXPECT_EQ(target().presses(), std::vector<unsigned long>{XK_c});
  EXPECT_TRUE(keys(1, 200ms).empty());
}

TEST_F(Hook, ARefusedGrabAndAnUnregisteredWindowLeaveTheKeysToTheWindow) {
  ASSERT_TRUE(keyboard().ok());
  KeyHook hook(display());
  ASSERT_TRUE(hook.ok());
  hook.Register(target().id(), recorder(got));

  // Another program holds the keyboard: refused.
  ::Display* other = XOpenDisplay(display().c_str());
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  EXPECT_FALSE(hook.Hold(target().id(), true));
  XUngrabKeyboard(other, CurrentTime);
  XCloseDisplay(other);

  // A window that was never mapped, or that does not exist: refused.
  Window hidden = XCreateSimpleWindow(target().dpy(), DefaultRootWindow(target().dpy()), 0, 0, 10, 10, 0, 0, 0);
  XSync(target().dpy(), False);
  hook.Register(hidden, recorder(got));
  EXPECT_FALSE(hook.Hold(hidden, true));
  EXPECT_FALSE(hook.Hold(0x7ffffff, true));

  // Held, then the window's entry goes: the keyboard is released with it.
  ASSERT_TRUE(hook.Hold(target().id(), true));
  keyboard().Chord({XK_d});
  EXPECT_EQ(keys(2).size(), 2u);
  hook.Unregister(target().id());
  keyboard().Chord({XK_e});
  EXPECT_EQ(target().presses(), std::vector<unsigned long>{XK_e});
  EXPECT_TRUE(keys(1, 200ms).empty());
}

// The server lets a grab go when its window stops being viewable; holding again takes it back.
TEST_F(Hook, HoldingAgainAfterTheWindowWasRemappedGrabsAgain) {
  ASSERT_TRUE(keyboard().ok());
  KeyHook hook(display());
  ASSERT_TRUE(hook.ok());
  hook.Register(target().id(), recorder(got));
  ASSERT_TRUE(hook.Hold(target().id(), true));
  target().remap();
  ASSERT_TRUE(hook.Hold(target().id(), true));
  keyboard().Chord({XK_f});
  EXPECT_EQ(keys(2), (std::vector<Key>{{0x46, 0x21, true, false}, {0x46, 0x21, false, false}}));
  EXPECT_TRUE(target().presses().empty());
}

TEST(HookWithoutDisplay, DoesNotServe) {
  KeyHook hook(":987");
  EXPECT_FALSE(hook.ok());
  EXPECT_FALSE(hook.Hold(1, true));
}

}  // namespace
}  // namespace qm::ui
