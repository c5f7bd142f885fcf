#include "support/xclient.h"

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace qm::test {

struct XClient::Impl {
  ::Display* dpy = nullptr;
  Window root = 0;
  GC gc = nullptr;
  Window events = 0;
  ~Impl() {
    if (events) XDestroyWindow(dpy, events);
    if (gc) XFreeGC(dpy, gc);
    XCloseDisplay(dpy);
  }
};

XClient::XClient(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  impl_ = std::make_unique<Impl>();
  impl_->dpy = dpy;
  impl_->root = DefaultRootWindow(dpy);
  impl_->gc = XCreateGC(dpy, impl_->root, 0, nullptr);
}

XClient::~XClient() = default;

namespace {

// 0xRRGGBB as a pixel of the screen's TrueColor visual.
unsigned long pixelOf(::Display* dpy, uint32_t rgb) {
  Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
  auto part = [](unsigned long mask, uint32_t value8) {
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return ((value8 * max + 127) / 255) << shift;
  };
  return part(v->red_mask, (rgb >> 16) & 0xff) | part(v->green_mask, (rgb >> 8) & 0xff) | part(v->blue_mask, rgb & 0xff);
}

}  // namespace

void XClient::Fill(int x, int y, int w, int h, uint32_t rgb) {
  XSetForeground(impl_->dpy, impl_->gc, pixelOf(impl_->dpy, rgb));
  XFillRectangle(impl_->dpy, impl_->root, impl_->gc, x, y, w, h);
  XSync(impl_->dpy, False);
}

void XClient::WarpPointer(int x, int y) {
  XWarpPointer(impl_->dpy, None, impl_->root, 0, 0, 0, 0, x, y);
  XSync(impl_->dpy, False);
}

void XClient::MovePointer(int x, int y) {
  XTestFakeMotionEvent(impl_->dpy, -1, x, y, CurrentTime);
  XSync(impl_->dpy, False);
}

void XClient::Pointer(int* x, int* y, unsigned* mask) {
  Window r, child;
  int wx, wy;
  XQueryPointer(impl_->dpy, impl_->root, &r, &child, x, y, &wx, &wy, mask);
}

bool XClient::KeyDown(unsigned long keysym) {
  char keys[32];
  XQueryKeymap(impl_->dpy, keys);
  KeyCode code = XKeysymToKeycode(impl_->dpy, keysym);
  return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

XCursor XClient::Cursor() {
  XCursor c;
  XFixesCursorImage* ci = XFixesGetCursorImage(impl_->dpy);
  if (!ci) return c;
  c.x = ci->x;
  c.y = ci->y;
  c.width = ci->width;
  c.height = ci->height;
  c.hotX = ci->xhot;
  c.hotY = ci->yhot;
  for (int i = 0; i < ci->width * ci->height; i++) c.argb.push_back(static_cast<uint32_t>(ci->pixels[i]));
  XFree(ci);
  return c;
}

void XClient::SetRootCursor(int size) {
  ::Display* dpy = impl_->dpy;
  if (size <= 0) {
    XUndefineCursor(dpy, impl_->root);
    XSync(dpy, False);
    return;
  }
  Pixmap bits = XCreatePixmap(dpy, impl_->root, size, size, 1);
  GC gc = XCreateGC(dpy, bits, 0, nullptr);
  XSetForeground(dpy, gc, 1);
  XFillRectangle(dpy, bits, gc, 0, 0, size, size);
  XColor white{}, black{};
  white.red = white.green = white.blue = 0xffff;
  white.flags = black.flags = DoRed | DoGreen | DoBlue;
  ::Cursor cursor = XCreatePixmapCursor(dpy, bits, bits, &white, &black, 0, 0);
  XDefineCursor(dpy, impl_->root, cursor);
  XFreeCursor(dpy, cursor);
  XFreeGC(dpy, gc);
  XFreePixmap(dpy, bits);
  XSync(dpy, False);
}

void XClient::OpenEventWindow() {
  ::Display* dpy = impl_->dpy;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
  impl_->events = XCreateWindow(dpy, impl_->root, 0, 0, DisplayWidth(dpy, 0), DisplayHeight(dpy, 0), 0,
                                CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(dpy, impl_->events);
  // Wait until it is on the screen before it takes the focus.
  for (XEvent e;;) {
    XWindowEvent(dpy, impl_->events, StructureNotifyMask, &e);
    if (e.type == MapNotify) break;
  }
  XSetInputFocus(dpy, impl_->events, RevertToParent, CurrentTime);
  XSync(dpy, False);
}

std::vector<std::string> XClient::Events(std::chrono::milliseconds quiet, std::chrono::milliseconds total) {
  std::vector<std::string> out;
  ::Display* dpy = impl_->dpy;
  auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == ButtonPress) {
        out.push_back("press " + std::to_string(e.xbutton.button));
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        out.push_back(std::string("key ") + (name ? name : "?") + (e.type == KeyPress ? " down" : " up"));
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    auto wait = std::min(quiet, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
  }
  return out;
}

}  // namespace qm::test
