// One client connection to an X server, shared by the X stand-ins (screen, duplication, input).
// Xlib ends the process when a server goes away and prints protocol errors to stderr; neither
// suits a long-running host, so a lost server only marks the connection lost, and protocol
// errors of our own requests are collected where the caller asks for them (Checked).
// Our headers name no X11 header: Xlib's macros (Bool, Status, None) clash with ordinary C++, so
// the .cpp files include X11 headers last.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

struct _XDisplay;

namespace qm::platform::x11 {

using XWindow = unsigned long;

class Connection {
 public:
  // Opens `name`, or $DISPLAY when empty.
  static Result<std::unique_ptr<Connection>> Open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* get() const { return dpy_; }
  XWindow root() const;
  // True once the server has gone away; every later request is a no-op.
  bool Lost() const { return lost_.load(); }

  // Runs `fn`, waits for the server to process it, and returns the code of the first protocol
  // error it caused (0 for none, -1 when the connection is lost).
  int Checked(const std::function<void()>& fn);

  // Waits until the server has processed every request sent so far; false when lost.
  bool Sync();

 private:
  explicit Connection(_XDisplay* dpy);
  _XDisplay* dpy_;
  std::atomic<bool> lost_{false};
};

}  // namespace qm::platform::x11
