// The keyboard hook that the session windows share. While a window has input capture every key
// of the keyboard goes to that window's key sink, also the keys that the desktop would act on
// (Super, Alt+Tab, Ctrl+Esc...). On X the hook is one thread with a connection of its own that
// grabs the keyboard for the window holding capture (through XInput 2, which names the device
// each key came from) and releases it when capture ends. Keys other programs inject through
// XTest (on-screen keyboards, automation tools) go to the sink like the keyboard's; the keys this
// program injects as a host, which it marks (platform/x11/injected_keys.h), never do, so they
// cannot loop back to the other computer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

namespace qm::platform::x11 {
class Connection;
}

namespace qm::ui {

// Given a virtual key, its scan code, whether it goes down and whether it is an extended key;
// true when the key is taken (swallowed).
using KeySink = std::function<bool(uint16_t vk, uint16_t scan, bool down, bool extended)>;

class KeyHook {
 public:
  // A hook on the X display `display`; !ok() when it cannot serve (no display, no XInput 2).
  explicit KeyHook(const std::string& display);
  ~KeyHook();
  KeyHook(const KeyHook&) = delete;
  KeyHook& operator=(const KeyHook&) = delete;

  bool ok() const { return ok_; }
  // Whether the hook's display has gone away; the hook then serves nothing more.
  bool lost() const;

  // Stores the sink under the window (replacing an earlier one). A sink runs on the hook's
  // thread, under the table's read lock: once the window's entry is removed, it is not running
  // and is never called again.
  void Register(unsigned long window, KeySink sink);
  // Removes the window's entry and releases the keyboard if it is held for it.
  void Unregister(unsigned long window);
  // Holds the keyboard for the window (its sink then gets every key of the keyboard) or releases
  // it. False when holding was refused: the window is not viewable, another program holds the
  // keyboard, or the hook does not serve.
  bool Hold(unsigned long window, bool on);

 private:
  struct Command {
    unsigned long window;
    bool on;
    std::promise<bool>* done;
  };
  void run();
  void listDevices();
  void onKey(void* event);
  void onMark(unsigned long atom, bool set);
  bool grab(unsigned long window, bool on);

  std::unique_ptr<platform::x11::Connection> conn_;
  bool ok_ = false;
  int xiOpcode_ = 0;
  int wake_ = -1;  // eventfd: commands or the end are waiting

  std::mutex cmdMu_;
  std::deque<Command> cmds_;
  bool quit_ = false;

  std::shared_mutex sinksMu_;
  std::map<unsigned long, KeySink> sinks_;

  // The hook thread's own.
  int master_ = 0;             // the master keyboard
  std::set<int> injectors_;    // the XTest keyboards: their keys are offered unless marked
  std::map<unsigned long, int> markAtoms_;  // root window property atoms: key code * 2 + down, or -1
  std::set<int> marked_;       // the marks now set (key code * 2 + down)
  std::set<int> ownHeld_;      // key codes this program holds down through XTest
  unsigned long held_ = 0;     // the window the keyboard is held for

  std::thread thread_;
};

// The process's hook, started by the first registration on the window toolkit's display (and
// again should that display go away).
// Registers the window's sink: gives the function that removes it and whether the sink is
// active; without a working hook a function that does nothing, and false, and nothing recorded.
std::pair<std::function<void()>, bool> registerKeySink(unsigned long window, KeySink sink);
// Holds or releases the keyboard for a registered window; false when not held.
bool holdKeys(unsigned long window, bool on);

}  // namespace qm::ui
