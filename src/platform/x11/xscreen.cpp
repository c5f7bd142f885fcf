// The screen stand-in on X11: RandR 1.5 monitors, copies through MIT-SHM into shared-memory
// bitmaps, and the XFixes cursor image.
#include <map>
#include <mutex>

#include "base/format.h"
#include "platform/x11/screen.h"
#include "platform/x11/xconnection.h"
#include "platform/x11/xpixels.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace qm::platform {
namespace {

using x11::Connection;

// What the contexts of one opened screen share: the connection and the last cursor read.
struct ScreenState {
  std::shared_ptr<Connection> conn;
  x11::PixelFormat format;
  CursorImage cursor;
  uint64_t cursorHandle = 0;
};

class XBitmap final : public Bitmap {
 public:
  XBitmap(std::shared_ptr<ScreenState> s, x11::ShmImage image)
      : s_(std::move(s)), image_(std::move(image)) {
    if (!s_->format.IsBGRX()) converted_.resize(static_cast<size_t>(image_.width()) * image_.height() * 4);
  }
  int Width() const override { return image_.width(); }
  int Height() const override { return image_.height(); }
  uint8_t* Bits() override { return converted_.empty() ? image_.data() : converted_.data(); }

  bool Copy(int x, int y) {
    if (!image_.Get(s_->conn->root(), x, y)) return false;
    if (!converted_.empty()) x11::ToBGRX(image_, s_->format, converted_.data());
    return true;
  }

 private:
  std::shared_ptr<ScreenState> s_;
  x11::ShmImage image_;
  std::vector<uint8_t> converted_;  // only when the server's pixels are not already B, G, R, x
};

class XMemoryContext final : public MemoryContext {
 public:
  explicit XMemoryContext(std::shared_ptr<ScreenState> s) : s_(std::move(s)) {}

  Result<std::unique_ptr<Bitmap>> CreateBitmap(int width, int height) override {
    auto image = x11::ShmImage::Create(s_->conn, width, height);
    if (!image.ok()) return image.error();
    return std::unique_ptr<Bitmap>(new XBitmap(s_, std::move(image).value()));
  }

  bool CopyScreen(Bitmap& into, int x, int y) override { return static_cast<XBitmap&>(into).Copy(x, y); }

  void DrawCursor(Bitmap& into, int x, int y, uint64_t handle) override {
    if (handle != s_->cursorHandle) return;
    DrawCursorImage(into.Bits(), into.Width(), into.Height(), into.Width() * 4, x, y, s_->cursor);
  }

 private:
  std::shared_ptr<ScreenState> s_;
};

class XScreenContext final : public ScreenContext {
 public:
  explicit XScreenContext(std::shared_ptr<ScreenState> s) : s_(std::move(s)) {}

  Result<std::unique_ptr<MemoryContext>> CreateMemoryContext() override {
    // Copies go through shared memory; a server without it offers no surface to copy into.
    if (!XShmQueryExtension(s_->conn->get())) return Errorf("the X server has no MIT-SHM");
    return std::unique_ptr<MemoryContext>(new XMemoryContext(s_));
  }

  bool GetCursorInfo(CursorInfo* out) override {
    int ev, er;
    ::Display* dpy = s_->conn->get();
    if (s_->conn->Lost() || !XFixesQueryExtension(dpy, &ev, &er)) return false;
    XFixesCursorImage* ci = XFixesGetCursorImage(dpy);
    if (!ci) return false;
    CursorImage& img = s_->cursor;
    img.width = ci->width;
    img.height = ci->height;
    img.hotX = ci->xhot;
    img.hotY = ci->yhot;
    img.argb.resize(static_cast<size_t>(ci->width) * ci->height);
    // Xlib hands the pixels over as longs, one 32-bit ARGB value in each.
    for (size_t i = 0; i < img.argb.size(); i++) img.argb[i] = static_cast<uint32_t>(ci->pixels[i]);
    s_->cursorHandle = static_cast<uint64_t>(ci->cursor_serial) + 1;
    *out = CursorInfo{ci->width > 0 && ci->height > 0, s_->cursorHandle, ci->x, ci->y};
    XFree(ci);
    return true;
  }

  bool GetCursorHotSpot(uint64_t handle, int* x, int* y) override {
    if (handle == 0 || handle != s_->cursorHandle) return false;
    *x = s_->cursor.hotX;
    *y = s_->cursor.hotY;
    return true;
  }

  bool GetCursorSize(uint64_t handle, int* w, int* h) override {
    if (handle == 0 || handle != s_->cursorHandle) return false;
    *w = s_->cursor.width;
    *h = s_->cursor.height;
    return true;
  }

 private:
  std::shared_ptr<ScreenState> s_;
};

class XScreen final : public Screen {
 public:
  explicit XScreen(std::string display) : display_(std::move(display)) {}

  // The host lists the monitors every 2 s: one connection kept for it (made again once the
  // server went away) makes a listing one round trip instead of a whole connection's setup.
  Result<std::vector<Result<MonitorInfo>>> Monitors() override {
    std::lock_guard<std::mutex> lk(listMu_);
    XRRMonitorInfo* mons = nullptr;
    int n = 0;
    // A kept connection whose server went away (or was replaced) is made anew at once.
    for (int attempt = 0; attempt < 2 && !mons; attempt++) {
      if (!lister_ || lister_->Lost()) {
        lister_.reset();
        atomNames_.clear();
        auto conn = Connection::Open(display_);
        if (!conn.ok()) return conn.error();
        ::Display* dpy = (*conn)->get();
        int ev, er, major = 0, minor = 0;
        if (!XRRQueryExtension(dpy, &ev, &er) || !XRRQueryVersion(dpy, &major, &minor) || major < 1 ||
            (major == 1 && minor < 5)) {
          return Errorf("the X server has no RandR 1.5 monitors");
        }
        lister_ = std::move(conn).value();
      }
      mons = XRRGetMonitors(lister_->get(), lister_->root(), True, &n);
      if (!mons && !lister_->Lost()) break;
    }
    if (!mons) return Errorf("cannot read the monitors of the X server");
    ::Display* dpy = lister_->get();
    std::vector<Result<MonitorInfo>> out;
    for (int i = 0; i < n; i++) {
      const XRRMonitorInfo& m = mons[i];
      // An atom's name never changes while the server runs.
      auto known = atomNames_.find(m.name);
      if (known == atomNames_.end()) {
        char* name = XGetAtomName(dpy, m.name);
        if (!name) {
          out.push_back(Errorf("cannot read the name of monitor %d", i));
          continue;
        }
        known = atomNames_.emplace(m.name, name).first;
        XFree(name);
      }
      out.push_back(MonitorInfo{m.x, m.y, m.x + m.width, m.y + m.height, m.primary != 0, known->second});
    }
    XRRFreeMonitors(mons);
    return out;
  }

  Result<std::unique_ptr<ScreenContext>> OpenScreen() override {
    auto conn = Connection::Open(display_);
    if (!conn.ok()) return conn.error();
    auto s = std::make_shared<ScreenState>();
    s->conn = std::move(conn).value();
    s->format = x11::PixelFormat::Of(*s->conn);
    return std::unique_ptr<ScreenContext>(new XScreenContext(std::move(s)));
  }

 private:
  std::string display_;
  std::mutex listMu_;
  std::unique_ptr<Connection> lister_;
  std::map<unsigned long, std::string> atomNames_;  // of lister_'s server
};

}  // namespace

std::unique_ptr<Screen> NewXScreen(const std::string& display) { return std::make_unique<XScreen>(display); }

Screen& SystemScreen() {
  static auto* screen = new XScreen("");
  return *screen;
}

}  // namespace qm::platform
