#include "ui/kit/x_error_trap.h"

#include <atomic>

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>

namespace qm::ui {
namespace {

// One trap at a time (gMu), so these are the living trap's. The handler may run on whichever
// thread reads the error off the connection.
std::mutex gMu;
std::atomic<int> gOpcode{-1};
std::atomic<bool> gFailed{false};
XErrorHandler gPrevious = nullptr;

int onError(Display*, XErrorEvent* e) {
  if (int(e->request_code) == gOpcode.load()) gFailed = true;
  return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(_XDisplay* display, int majorOpcode) : display_(display), lock_(gMu) {
  XSync(display_, False);
  gOpcode = majorOpcode;
  gFailed = false;
  gPrevious = XSetErrorHandler(onError);
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  XSetErrorHandler(gPrevious);
  gOpcode = -1;
}

bool XErrorTrap::Failed() {
  XSync(display_, False);
  return gFailed.load();
}

}  // namespace qm::ui
