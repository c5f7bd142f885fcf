// The duplication stand-in on X11: one adapter whose outputs are the RandR monitors. A
// duplication watches the root window with XDamage and the pointer (its shape with XFixes, its
// moves with XInput's raw motion), so "acquire next frame" reports a new image only when
// something was drawn inside its monitor, and a pointer update only when the pointer moved or
// changed its shape; the frame's texture names the monitor's area, and copying it into a
// staging texture is an MIT-SHM image of that area. The server sends those reports unasked,
// so a call on a still screen reads them and asks the server nothing.
#include <poll.h>

#include <chrono>
#include <map>
#include <vector>

#include "platform/x11/duplication.h"
#include "platform/x11/xconnection.h"
#include "platform/x11/xpixels.h"

// X11 last: its macros clash with ordinary C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace qm::platform {
namespace {

using x11::Connection;
using x11::PixelFormat;
using x11::ShmImage;
using SteadyClock = std::chrono::steady_clock;

int64_t nowTicks() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

class XDuplication;

// What every object made from one factory shares: its connection and the event routing.
struct Shared {
  std::shared_ptr<Connection> conn;
  PixelFormat format;
  int damageEvent = 0;
  int fixesEvent = 0;
  int randrEvent = 0;
  // XInput 2.1 or later reports every move a device makes (raw motion), grabbed or not.
  bool rawMotion = false;
  int inputOpcode = 0;
  // How often the pointer's place is asked all the same: no device moves it when another
  // program warps it.
  std::chrono::milliseconds pointerLook{0};
  std::map<Damage, XDuplication*> duplications;

  int textureFormat() const {
    if (format.IsBGRX()) return kFormatB8G8R8A8;
    if (format.IsRGB565()) return kFormatB5G6R5;
    return 0;
  }
  // Reads every event that has arrived and hands it to the duplications.
  void Pump();
};

// The raw motion of every master device, reported at the root window (or no longer).
void selectRawMotion(Shared& s, bool on) {
  unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
  if (on) XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(s.conn->get(), s.conn->root(), &mask, 1);
}

struct Monitor {
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;
  int rotation = kRotationUnspecified;
};

int rotationOf(Rotation r) {
  switch (r & 0xf) {
    case RR_Rotate_0: return kRotationIdentity;
    case RR_Rotate_90: return kRotation90;
    case RR_Rotate_180: return kRotation180;
    case RR_Rotate_270: return kRotation270;
  }
  return kRotationUnspecified;
}

// The monitors of the screen, with the rotation of the first output's CRTC where there is one.
std::vector<Monitor> readMonitors(Connection& c) {
  ::Display* dpy = c.get();
  std::vector<Monitor> out;
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(dpy, c.root(), True, &n);
  if (!mons) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, c.root());
  for (int i = 0; i < n; i++) {
    Monitor m;
    m.x = mons[i].x;
    m.y = mons[i].y;
    m.w = mons[i].width;
    m.h = mons[i].height;
    if (char* name = XGetAtomName(dpy, mons[i].name)) {
      m.name = name;
      XFree(name);
    }
    if (res && mons[i].noutput > 0) {
      if (XRROutputInfo* oi = XRRGetOutputInfo(dpy, res, mons[i].outputs[0])) {
        if (oi->crtc) {
          if (XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy, res, oi->crtc)) {
            m.rotation = rotationOf(ci->rotation);
            XRRFreeCrtcInfo(ci);
          }
        }
        XRRFreeOutputInfo(oi);
      }
    }
    out.push_back(m);
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(mons);
  return out;
}

class XFrameTexture final : public Texture2D {
 public:
  XFrameTexture(TextureDesc desc, int x, int y) : desc_(desc), x_(x), y_(y) {}
  TextureDesc GetDesc() const override { return desc_; }
  int x() const { return x_; }
  int y() const { return y_; }

 private:
  TextureDesc desc_;
  int x_, y_;
};

class XStagingTexture final : public Texture2D {
 public:
  XStagingTexture(TextureDesc desc, ShmImage image) : desc_(desc), image_(std::move(image)) {}
  TextureDesc GetDesc() const override { return desc_; }
  ShmImage& image() { return image_; }

 private:
  TextureDesc desc_;
  ShmImage image_;
};

class XFrameResource final : public FrameResource {
 public:
  XFrameResource(TextureDesc desc, int x, int y) : desc_(desc), x_(x), y_(y) {}
  HResult QueryTexture(std::unique_ptr<Texture2D>* out) override {
    *out = std::make_unique<XFrameTexture>(desc_, x_, y_);
    return hr::kOK;
  }

 private:
  TextureDesc desc_;
  int x_, y_;
};

class XDuplication final : public OutputDuplication {
 public:
  XDuplication(std::shared_ptr<Shared> s, Monitor m, Damage damage, XserverRegion area)
      : s_(std::move(s)), m_(std::move(m)), damage_(damage), area_(area) {
    s_->duplications[damage_] = this;
  }

  ~XDuplication() override {
    s_->duplications.erase(damage_);
    ::Display* dpy = s_->conn->get();
    if (!s_->conn->Lost()) {
      XDamageDestroy(dpy, damage_);
      XFixesDestroyRegion(dpy, area_);
      if (s_->duplications.empty()) {
        XFixesSelectCursorInput(dpy, s_->conn->root(), 0);
        XRRSelectInput(dpy, s_->conn->root(), 0);
        if (s_->rawMotion) selectRawMotion(*s_, false);
      }
      s_->conn->Sync();
    }
  }

  HResult AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, std::unique_ptr<FrameResource>* resource) override {
    if (held_) return hr::kInvalidCall;
    const auto now = SteadyClock::now();
    auto deadline = now + std::chrono::milliseconds(timeoutMs);
    // What has arrived tells of damage, a new shape and the moves of every device; the
    // pointer's place is asked only after such a move, at least every pointerLook all the
    // same, and on every call where XInput cannot report the moves.
    s_->Pump();
    if (s_->conn->Lost()) return hr::kAccessLost;
    if (first_ || moved_ || !s_->rawMotion || now - lastLook_ >= s_->pointerLook) {
      moved_ = false;
      lastLook_ = now;
      if (!readPointer()) return hr::kAccessLost;
    }
    for (;;) {
      s_->Pump();
      if (s_->conn->Lost() || modeChanged_) return hr::kAccessLost;
      if (first_ || changed_ || pointer_) {
        *info = FrameInfo{};
        int64_t t = nowTicks();
        if (first_ || changed_) info->lastPresentTime = t;
        if (first_ || pointer_) info->lastMouseUpdateTime = t;
        info->accumulatedFrames = 1;
        first_ = changed_ = pointer_ = false;
        TextureDesc desc;
        desc.width = m_.w;
        desc.height = m_.h;
        desc.format = s_->textureFormat();
        *resource = std::make_unique<XFrameResource>(desc, m_.x, m_.y);
        held_ = true;
        return hr::kOK;
      }
      auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return hr::kWaitTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{ConnectionNumber(s_->conn->get()), POLLIN, 0};
      poll(&p, 1, static_cast<int>(ms));
    }
  }

  HResult ReleaseFrame() override {
    if (!held_) return hr::kInvalidCall;
    held_ = false;
    return hr::kOK;
  }

  // A damage report for this duplication: takes the damage and notes whether any of it lies
  // inside the monitor.
  void Damaged() {
    ::Display* dpy = s_->conn->get();
    XserverRegion parts = XFixesCreateRegion(dpy, nullptr, 0);
    XDamageSubtract(dpy, damage_, None, parts);
    XFixesIntersectRegion(dpy, parts, parts, area_);
    int n = 0;
    XRectangle bounds;
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy, parts, &n, &bounds);
    if (rects) XFree(rects);
    XFixesDestroyRegion(dpy, parts);
    if (n > 0) changed_ = true;
  }
  void PointerChanged() { pointer_ = true; }
  void PointerMoved() { moved_ = true; }

  // Where the pointer is now; a move since the last look counts as a pointer update, as a new
  // shape does (reported by XFixes). False when the server is gone.
  bool readPointer() {
    ::Display* dpy = s_->conn->get();
    if (s_->conn->Lost()) return false;
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    const bool here = XQueryPointer(dpy, s_->conn->root(), &root, &child, &x, &y, &wx, &wy, &mask);
    if (s_->conn->Lost()) return false;
    if (!pointerRead_ || here != pointerHere_ || x != pointerX_ || y != pointerY_) pointer_ = true;
    pointerRead_ = true;
    pointerHere_ = here;
    pointerX_ = x;
    pointerY_ = y;
    return true;
  }
  void ModeChanged() { modeChanged_ = true; }

 private:
  std::shared_ptr<Shared> s_;
  Monitor m_;
  Damage damage_;
  XserverRegion area_;
  bool first_ = true;  // a new duplication delivers the current image at once
  bool changed_ = false;
  bool pointer_ = false;
  bool modeChanged_ = false;
  bool held_ = false;
  // The pointer as the last look found it: on this screen or not, and where; when that look
  // was, and whether a device moved it since.
  bool pointerRead_ = false, pointerHere_ = false;
  int pointerX_ = 0, pointerY_ = 0;
  SteadyClock::time_point lastLook_{};
  bool moved_ = false;
};

void Shared::Pump() {
  ::Display* dpy = conn->get();
  while (!conn->Lost() && XPending(dpy) > 0) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == damageEvent + XDamageNotify) {
      auto* d = reinterpret_cast<XDamageNotifyEvent*>(&e);
      auto it = duplications.find(d->damage);
      if (it != duplications.end()) it->second->Damaged();
    } else if (e.type == fixesEvent + XFixesCursorNotify) {
      for (auto& [_, dup] : duplications) dup->PointerChanged();
    } else if (rawMotion && e.type == GenericEvent && e.xcookie.extension == inputOpcode &&
               e.xcookie.evtype == XI_RawMotion) {
      for (auto& [_, dup] : duplications) dup->PointerMoved();
    } else if (e.type == randrEvent + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&e);
      for (auto& [_, dup] : duplications) dup->ModeChanged();
    }
  }
}

class XDevice final : public Device {
 public:
  explicit XDevice(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  HResult CreateTexture2D(const TextureDesc& desc, std::unique_ptr<Texture2D>* out) override {
    // Only staging textures are needed: the frames themselves are the server's.
    if (desc.usage != kUsageStaging || !(desc.cpuAccessFlags & kCpuAccessRead)) return hr::kInvalidArg;
    auto image = ShmImage::Create(s_->conn, desc.width, desc.height);
    if (!image.ok()) return hr::kOutOfMemory;
    *out = std::make_unique<XStagingTexture>(desc, std::move(image).value());
    return hr::kOK;
  }
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  std::shared_ptr<Shared> s_;
};

class XDeviceContext final : public DeviceContext {
 public:
  explicit XDeviceContext(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  void CopyResource(Texture2D& dst, Texture2D& src) override {
    auto* to = dynamic_cast<XStagingTexture*>(&dst);
    auto* from = dynamic_cast<XFrameTexture*>(&src);
    if (!to || !from) return;
    TextureDesc a = to->GetDesc(), b = from->GetDesc();
    if (a.width != b.width || a.height != b.height) return;
    // The area left the screen or the server went away: the device is gone for good.
    if (!to->image().Get(s_->conn->root(), from->x(), from->y())) removed_ = true;
  }

  HResult Map(Texture2D& texture, MappedSubresource* out) override {
    auto* t = dynamic_cast<XStagingTexture*>(&texture);
    if (!t) return hr::kInvalidArg;
    if (removed_ || s_->conn->Lost()) return hr::kDeviceRemoved;
    out->data = t->image().data();
    out->rowPitch = t->image().stride();
    out->depthPitch = t->image().stride() * t->image().height();
    return hr::kOK;
  }

  void Unmap(Texture2D&) override {}

 private:
  std::shared_ptr<Shared> s_;
  bool removed_ = false;
};

class XOutput final : public Output, public Output1 {
 public:
  XOutput(std::shared_ptr<Shared> s, Monitor m) : s_(std::move(s)), m_(std::move(m)) {}

  HResult GetDesc(OutputDesc* out) override {
    *out = OutputDesc{m_.name, m_.x, m_.y, m_.x + m_.w, m_.y + m_.h, true, m_.rotation};
    return hr::kOK;
  }

  HResult QueryOutput1(std::unique_ptr<Output1>* out) override {
    *out = std::make_unique<XOutput>(s_, m_);
    return hr::kOK;
  }

  HResult DuplicateOutput(Device& device, std::unique_ptr<OutputDuplication>* out) override {
    auto* d = dynamic_cast<XDevice*>(&device);
    if (!d || d->shared() != s_) return hr::kInvalidArg;
    ::Display* dpy = s_->conn->get();
    Window root = s_->conn->root();
    Damage damage = 0;
    XserverRegion area = 0;
    int code = s_->conn->Checked([&] {
      damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
      XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
      XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
      if (s_->rawMotion) selectRawMotion(*s_, true);
      XRectangle r{static_cast<short>(m_.x), static_cast<short>(m_.y), static_cast<unsigned short>(m_.w),
                   static_cast<unsigned short>(m_.h)};
      area = XFixesCreateRegion(dpy, &r, 1);
    });
    if (code != 0) return code < 0 ? hr::kAccessLost : hr::kFail;
    *out = std::make_unique<XDuplication>(s_, m_, damage, area);
    return hr::kOK;
  }

 private:
  std::shared_ptr<Shared> s_;
  Monitor m_;
};

class XAdapter final : public Adapter {
 public:
  XAdapter(std::shared_ptr<Shared> s, std::vector<Monitor> mons) : s_(std::move(s)), mons_(std::move(mons)) {}
  HResult EnumOutputs(uint32_t index, std::unique_ptr<Output>* out) override {
    if (index >= mons_.size()) return hr::kNotFound;
    *out = std::make_unique<XOutput>(s_, mons_[index]);
    return hr::kOK;
  }
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  std::shared_ptr<Shared> s_;
  std::vector<Monitor> mons_;
};

class XFactory final : public Factory {
 public:
  explicit XFactory(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  HResult EnumAdapters1(uint32_t index, std::unique_ptr<Adapter>* out) override {
    if (index > 0) return hr::kNotFound;
    *out = std::make_unique<XAdapter>(s_, readMonitors(*s_->conn));
    return hr::kOK;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class XGraphics final : public Graphics {
 public:
  XGraphics(std::string display, std::chrono::milliseconds pointerLook)
      : display_(std::move(display)), pointerLook_(pointerLook) {}

  HResult CreateFactory(std::unique_ptr<Factory>* out) override {
    auto conn = Connection::Open(display_);
    if (!conn.ok()) return hr::kNotCurrentlyAvailable;
    auto s = std::make_shared<Shared>();
    s->conn = std::move(conn).value();
    ::Display* dpy = s->conn->get();
    int err, major = 0, minor = 0, fixesMajor = 0, fixesMinor = 0;
    if (!XDamageQueryExtension(dpy, &s->damageEvent, &err) || !XFixesQueryExtension(dpy, &s->fixesEvent, &err) ||
        !XRRQueryExtension(dpy, &s->randrEvent, &err) || !XShmQueryExtension(dpy)) {
      return hr::kUnsupported;
    }
    XFixesQueryVersion(dpy, &fixesMajor, &fixesMinor);
    XRRQueryVersion(dpy, &major, &minor);
    if (fixesMajor < 2 || major < 1 || (major == 1 && minor < 5)) return hr::kUnsupported;
    s->format = PixelFormat::Of(*s->conn);
    s->pointerLook = pointerLook_;
    int inputEvent, inputError, inputMajor = 2, inputMinor = 2;
    s->rawMotion = XQueryExtension(dpy, "XInputExtension", &s->inputOpcode, &inputEvent, &inputError) &&
                   XIQueryVersion(dpy, &inputMajor, &inputMinor) == Success &&
                   (inputMajor > 2 || (inputMajor == 2 && inputMinor >= 1));
    *out = std::make_unique<XFactory>(std::move(s));
    return hr::kOK;
  }

  HResult CreateDevice(Adapter& adapter, std::unique_ptr<Device>* device,
                       std::unique_ptr<DeviceContext>* context) override {
    auto* a = dynamic_cast<XAdapter*>(&adapter);
    if (!a) return hr::kInvalidArg;
    *device = std::make_unique<XDevice>(a->shared());
    *context = std::make_unique<XDeviceContext>(a->shared());
    return hr::kOK;
  }

 private:
  std::string display_;
  std::chrono::milliseconds pointerLook_;
};

}  // namespace

std::unique_ptr<Graphics> NewXGraphics(const std::string& display, std::chrono::milliseconds pointerLook) {
  return std::make_unique<XGraphics>(display, pointerLook);
}

Graphics& SystemGraphics() {
  static auto* graphics = new XGraphics("", kPointerLook);
  return *graphics;
}

}  // namespace qm::platform
