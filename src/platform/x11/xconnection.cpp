#include "platform/x11/xconnection.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "base/format.h"

#include <X11/Xlib.h>

namespace qm::platform::x11 {
namespace {

// Xlib's error handler is process-wide. Errors on our connections are recorded here; errors on
// connections that other code opened go to the handler that was installed before ours. Never
// destroyed, so connections held by process-wide objects can still close at exit.
// Recursive: Xlib may report an error while a connection is being closed under the lock.
std::recursive_mutex& mu() {
  static auto* m = new std::recursive_mutex;
  return *m;
}
std::map<::Display*, int>& registry() {
  static auto* r = new std::map<::Display*, int>;
  return *r;
}
XErrorHandler gPrevious = nullptr;

int onError(::Display* dpy, XErrorEvent* e) {
  {
    std::lock_guard<std::recursive_mutex> lk(mu());
    auto it = registry().find(dpy);
    if (it != registry().end()) {
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
  }
  return gPrevious ? gPrevious(dpy, e) : 0;
}

void onLost(::Display*, void* self) { static_cast<std::atomic<bool>*>(self)->store(true); }
int onIOError(::Display*) { return 0; }

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    gPrevious = XSetErrorHandler(onError);
    // Without a process-wide I/O handler Xlib prints a message before our exit handler runs.
    XSetIOErrorHandler(onIOError);
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& name) {
  installHandlers();
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!dpy) {
    std::string shown = name.empty() ? (getenv("DISPLAY") ? getenv("DISPLAY") : "") : name;
    return Errorf("cannot open X display %q", shown);
  }
  return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(::Display* dpy) : dpy_(dpy) {
  {
    std::lock_guard<std::recursive_mutex> lk(mu());
    registry()[dpy_] = 0;
  }
  XSetIOErrorExitHandler(dpy_, onLost, &lost_);
}

Connection::~Connection() {
  // Held across the close, so that a new connection at the same address cannot be registered
  // before this one is removed.
  std::lock_guard<std::recursive_mutex> lk(mu());
  // Xlib frees the connection twice when it first finds the server gone inside XCloseDisplay,
  // so a round trip finds out beforehand.
  if (!Lost()) XSync(dpy_, False);
  if (Lost()) {
    // Once the server is gone XCloseDisplay may wait forever on Xlib's own lock, so only the
    // socket is closed; the record stays registered so no error reaches the default handler.
    ::close(ConnectionNumber(dpy_));
    return;
  }
  XCloseDisplay(dpy_);
  registry().erase(dpy_);
}

int Connection::Checked(const std::function<void()>& fn) {
  if (Lost()) return -1;
  {
    std::lock_guard<std::recursive_mutex> lk(mu());
    registry()[dpy_] = 0;
  }
  fn();
  XSync(dpy_, False);
  if (Lost()) return -1;
  std::lock_guard<std::recursive_mutex> lk(mu());
  int code = registry()[dpy_];
  registry()[dpy_] = 0;
  return code;
}

XWindow Connection::root() const { return DefaultRootWindow(dpy_); }

bool Connection::Sync() {
  if (Lost()) return false;
  XSync(dpy_, False);
  return !Lost();
}

}  // namespace qm::platform::x11
