// Something moving on a virtual screen for the demonstration: a window over the whole screen
// with a bouncing square, a sweeping bar and the time, redrawn ten times a second.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

unsigned long rgb(Display* d, int r, int g, int b) {
  XColor c;
  c.red = static_cast<unsigned short>(r * 257);
  c.green = static_cast<unsigned short>(g * 257);
  c.blue = static_cast<unsigned short>(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
  return c.pixel;
}
}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "quillomar-demo-screen: cannot open the display\n");
    return 1;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  int s = DefaultScreen(d);
  int W = DisplayWidth(d, s), H = DisplayHeight(d, s);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb(d, 24, 36, 56);
  Window w = XCreateWindow(d, RootWindow(d, s), 0, 0, W, H, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  XFontStruct* font = XLoadQueryFont(d, "fixed");
  if (font) XSetFont(d, gc, font->fid);
  unsigned long bg = rgb(d, 24, 36, 56), bar = rgb(d, 70, 140, 220), ink = rgb(d, 235, 235, 235);
  unsigned long sq = rgb(d, 240, 180, 40);
  int x = 100, y = 100, dx = 23, dy = 17, size = 160, sweep = 0;
  while (!stop) {
    XSetForeground(d, gc, bg);
    XFillRectangle(d, w, gc, 0, 0, W, H);
    XSetForeground(d, gc, bar);
    XFillRectangle(d, w, gc, sweep, 0, 40, H);
    XSetForeground(d, gc, sq);
    XFillRectangle(d, w, gc, x, y, size, size);
    char text[64];
    std::time_t now = std::time(nullptr);
    std::strftime(text, sizeof text, "Quillomar demo screen  %H:%M:%S", std::localtime(&now));
    XSetForeground(d, gc, ink);
    XDrawString(d, w, gc, 40, H - 40, text, static_cast<int>(std::char_traits<char>::length(text)));
    XFlush(d);
    x += dx;
    y += dy;
    if (x < 0 || x + size > W) dx = -dx;
    if (y < 0 || y + size > H) dy = -dy;
    sweep = (sweep + 12) % W;
    usleep(100000);
  }
  XCloseDisplay(d);
  return 0;
}
