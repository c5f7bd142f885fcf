#include "support/screen_grab.h"

#include <cmath>

#include <stb/stb_image_write.h>

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {

std::vector<uint8_t> GrabScreen(const std::string& display, int x, int y, int w, int h) {
  std::vector<uint8_t> out;
  if (w <= 0 || h <= 0) return out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  if (img) {
    out.reserve(size_t(w) * size_t(h) * 3);
    for (int py = 0; py < h; py++) {
      for (int px = 0; px < w; px++) {
        unsigned long p = XGetPixel(img, px, py);
        out.push_back(uint8_t(p >> 16));
        out.push_back(uint8_t(p >> 8));
        out.push_back(uint8_t(p));
      }
    }
    XDestroyImage(img);
  }
  XCloseDisplay(d);
  return out;
}

double PSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); i++) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  double mse = se / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

bool SavePNG(const std::string& path, const std::vector<uint8_t>& rgb, int w, int h) {
  if (w <= 0 || h <= 0 || rgb.size() != size_t(w) * size_t(h) * 3) return false;
  return stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3) != 0;
}

ScreenBox WindowOnScreen(const std::string& display, unsigned long win) {
  ScreenBox b;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return b;
  XWindowAttributes a{};
  Window child;
  if (XGetWindowAttributes(d, win, &a) && XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &b.x, &b.y, &child)) {
    b.w = a.width;
    b.h = a.height;
  }
  XCloseDisplay(d);
  return b;
}

bool PaintWallpaper(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  const int s = DefaultScreen(d);
  const int w = DisplayWidth(d, s), h = DisplayHeight(d, s);
  if (DefaultDepth(d, s) != 24) {
    XCloseDisplay(d);
    return false;
  }
  std::vector<uint32_t> px(size_t(w) * size_t(h));
  uint32_t r = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint32_t R = uint32_t(x * 255 / w), G = uint32_t(y * 255 / h), B = uint32_t(128 + 100 * std::sin((x + 2 * y) / 90.0));
      if ((x / 160 + y / 120) % 2 == 0) {
        // Rows of short strokes, as lines of text are.
        r = r * 1103515245u + 12345u;
        bool ink = (y % 18 >= 4 && y % 18 < 14) && (x % 9 < 2 || (y % 18 == 8 && (r >> 28) > 4));
        if (ink) R = G = B = 30;
      }
      px[size_t(y) * size_t(w) + size_t(x)] = (R << 16) | (G << 8) | B;
    }
  }
  Window root = RootWindow(d, s);
  Pixmap pm = XCreatePixmap(d, root, unsigned(w), unsigned(h), 24);
  XImage* img = XCreateImage(d, DefaultVisual(d, s), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()), unsigned(w),
                             unsigned(h), 32, 0);
  GC gc = XCreateGC(d, pm, 0, nullptr);
  XPutImage(d, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  img->data = nullptr;  // the vector's
  XDestroyImage(img);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, pm);
  XClearWindow(d, root);
  // The pixmap stays with the server when this connection closes.
  XSetCloseDownMode(d, RetainPermanent);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace qm::test
