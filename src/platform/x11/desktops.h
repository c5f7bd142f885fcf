// Input desktops. Windows runs several desktops per session (the normal one, the sign-in
// screen, secure prompts); one of them receives input, and each thread is bound to one. X11 has
// no such thing, so this is a small in-memory stand-in with the same operations and failure
// points: a table of named desktops, the one that receives input, and each thread's desktop.
// Sending input from a thread that is not on the input desktop fails, as it does there. Tests
// switch the input desktop and make operations fail.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/result.h"

namespace qm::platform {

using DesktopHandle = uint64_t;  // 0 is no desktop

class Desktops {
 public:
  explicit Desktops(std::string initial = "Default");
  Desktops(const Desktops&) = delete;
  Desktops& operator=(const Desktops&) = delete;

  // The calling thread's desktop; a handle that is not to be closed.
  DesktopHandle GetThreadDesktop();
  // A new handle to the desktop that currently receives input.
  Result<DesktopHandle> OpenInputDesktop();
  // The name of a desktop.
  Result<std::string> GetName(DesktopHandle h);
  // Moves the calling thread to a desktop.
  Error SetThreadDesktop(DesktopHandle h);
  void CloseDesktop(DesktopHandle h);

  // True when the calling thread is on the input desktop.
  bool ThreadOnInputDesktop();

  // What the system does when, say, the sign-in screen comes up: another desktop receives input.
  void SwitchInputDesktop(const std::string& name);
  // Failures to inject (nil to clear).
  void FailOpenInputDesktop(Error e);
  void FailSetThreadDesktop(Error e);
  void FailGetName(bool fail);

  // The name of the calling thread's desktop, and the handles opened and not yet closed.
  std::string ThreadDesktopName();
  int OpenHandles();

 private:
  std::string threadDesktopLocked();

  std::mutex m_;
  const uint64_t id_;  // tells this table's per-thread entries from another's
  const std::string initial_;  // where every thread starts
  std::string input_;
  std::map<DesktopHandle, std::string> open_;       // opened handles
  std::map<std::string, DesktopHandle> permanent_;  // the handles GetThreadDesktop gives
  DesktopHandle next_ = 1;
  Error failOpen_, failSet_;
  bool failName_ = false;
};

// The process's desktops.
Desktops& SystemDesktops();

}  // namespace qm::platform
