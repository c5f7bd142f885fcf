// Catches the errors of one extension's requests while it lives, where a refusal is an answer
// rather than a fault (Xlib's default handler would end the process). The error handler is the
// process's own, so one trap at a time; errors of other requests meanwhile are dropped.
// The header names no X type, so the kit's names stay clear of Xlib's macros.
#pragma once

#include <mutex>

struct _XDisplay;

namespace qm::ui {

class XErrorTrap {
 public:
  // Earlier requests' errors go to the handler before it. `majorOpcode`: the extension's, as
  // XQueryExtension gives it.
  XErrorTrap(_XDisplay* display, int majorOpcode);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Waits for the server to take every request so far: whether one of the extension's failed.
  bool Failed();

 private:
  _XDisplay* display_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qm::ui
