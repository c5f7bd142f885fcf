#include "ui/kit/window_put.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>

#include "ui/kit/x_error_trap.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace qm::ui {

struct WindowPut::X {
  Display* d = nullptr;
  ::Window w = 0;
  Visual* visual = nullptr;
  int depth = 0;
  GC gc = nullptr;
  bool shmOK = false;
  int shmOpcode = -1;  // MIT-SHM's requests
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  bool shared = false;
  bool pending = false;  // a shared-memory put the server may still be reading
  Point size;

  // Waits for the server to have read the image.
  void settle() {
    if (pending) XSync(d, False);
    pending = false;
  }

  void drop() {
    if (!img) return;
    settle();
    if (shared) {
      XShmDetach(d, &shm);
      XSync(d, False);
      img->data = nullptr;  // not Xlib's to free
      XDestroyImage(img);
      shmdt(shm.shmaddr);
    } else {
      XDestroyImage(img);  // frees its pixels too
    }
    img = nullptr;
    shared = false;
    size = {};
  }

  bool attach(Point s) {
    img = XShmCreateImage(d, visual, unsigned(depth), ZPixmap, nullptr, &shm, unsigned(s.x), unsigned(s.y));
    if (!img) return false;
    shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * size_t(s.y), IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      img = nullptr;
      return false;
    }
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      img->data = nullptr;
      XDestroyImage(img);
      img = nullptr;
      return false;
    }
    shm.readOnly = True;
    // A segment the server cannot attach (a server on another machine, another IPC namespace)
    // is told by an error.
    bool refused;
    {
      XErrorTrap trap(d, shmOpcode);
      XShmAttach(d, &shm);
      refused = trap.Failed();
    }
    // Gone once both sides let go of it.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (refused) {
      img->data = nullptr;
      XDestroyImage(img);
      shmdt(shm.shmaddr);
      img = nullptr;
      return false;
    }
    shared = true;
    return true;
  }

  bool plain(Point s) {
    img = XCreateImage(d, visual, unsigned(depth), ZPixmap, 0, nullptr, unsigned(s.x), unsigned(s.y), 32, 0);
    if (!img) return false;
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * size_t(s.y)));
    if (!img->data) {
      XDestroyImage(img);
      img = nullptr;
      return false;
    }
    return true;
  }
};

WindowPut::WindowPut(void* display, unsigned long window) : x_(std::make_unique<X>()) {
  X& x = *x_;
  x.d = static_cast<Display*>(display);
  x.w = window;
  XWindowAttributes a{};
  if (!x.d || !window || !XGetWindowAttributes(x.d, window, &a) || !a.visual) return;
  const Visual* v = a.visual;
  if (v->c_class != TrueColor || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF ||
      (a.depth != 24 && a.depth != 32)) {
    return;
  }
  x.visual = a.visual;
  x.depth = a.depth;
  int opcode = 0, event = 0, error = 0;
  if (XShmQueryExtension(x.d) && XQueryExtension(x.d, "MIT-SHM", &opcode, &event, &error)) {
    x.shmOpcode = opcode;
    x.shmOK = true;
  }
  x.gc = XCreateGC(x.d, window, 0, nullptr);
  usable_ = x.gc != nullptr;
}

WindowPut::~WindowPut() {
  X& x = *x_;
  x.drop();
  if (x.gc) XFreeGC(x.d, x.gc);
}

bool WindowPut::Shared() const { return x_->shared; }

uint8_t* WindowPut::Pixels(Point size) {
  X& x = *x_;
  if (!usable_ || size.x <= 0 || size.y <= 0) return nullptr;
  if (x.img && x.size == size) {
    x.settle();
    return reinterpret_cast<uint8_t*>(x.img->data);
  }
  x.drop();
  if (x.shmOK && !x.attach(size)) x.shmOK = false;  // the plain kind from now on
  if (!x.img && !x.plain(size)) return nullptr;
  if (x.img->bits_per_pixel != 32 || x.img->byte_order != LSBFirst) {
    x.drop();
    usable_ = false;
    return nullptr;
  }
  x.size = size;
  return reinterpret_cast<uint8_t*>(x.img->data);
}

size_t WindowPut::Stride() const { return x_->img ? size_t(x_->img->bytes_per_line) : 0; }

void WindowPut::Put(Rect r) {
  X& x = *x_;
  if (!x.img) return;
  r.min.x = std::clamp(r.min.x, 0, x.size.x);
  r.min.y = std::clamp(r.min.y, 0, x.size.y);
  r.max.x = std::clamp(r.max.x, r.min.x, x.size.x);
  r.max.y = std::clamp(r.max.y, r.min.y, x.size.y);
  if (r.W() == 0 || r.H() == 0) return;
  if (x.shared) {
    XShmPutImage(x.d, x.w, x.gc, x.img, r.min.x, r.min.y, r.min.x, r.min.y, unsigned(r.W()), unsigned(r.H()), False);
    x.pending = true;
  } else {
    XPutImage(x.d, x.w, x.gc, x.img, r.min.x, r.min.y, r.min.x, r.min.y, unsigned(r.W()), unsigned(r.H()));
  }
  XFlush(x.d);
}

}  // namespace qm::ui
