#include "platform/x11/xpixels.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cerrno>

#include "base/format.h"
#include "base/syserror.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace qm::platform::x11 {

PixelFormat PixelFormat::Of(Connection& c) {
  ::Display* dpy = c.get();
  int screen = DefaultScreen(dpy);
  Visual* v = DefaultVisual(dpy, screen);
  PixelFormat f;
  f.depth = DefaultDepth(dpy, screen);
  f.red = v->red_mask;
  f.green = v->green_mask;
  f.blue = v->blue_mask;
  f.lsbFirst = ImageByteOrder(dpy) == LSBFirst;
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &n);
  for (int i = 0; i < n; i++) {
    if (formats[i].depth == f.depth) f.bitsPerPixel = formats[i].bits_per_pixel;
  }
  if (formats) XFree(formats);
  return f;
}

// The Xlib image record keeps a pointer to its segment record, so the two live together here
// and never move.
struct ShmImage::Impl {
  std::shared_ptr<Connection> conn;
  XImage* image = nullptr;
  XShmSegmentInfo info{};
  bool attached = false;

  ~Impl() {
    if (attached && !conn->Lost()) {
      XShmDetach(conn->get(), &info);
      conn->Sync();
    }
    if (info.shmaddr) shmdt(info.shmaddr);
    if (image) {
      image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(image);
    }
  }
};

Result<ShmImage> ShmImage::Create(std::shared_ptr<Connection> conn, int width, int height) {
  if (width <= 0 || height <= 0) return Errorf("empty image %dx%d", width, height);
  ::Display* dpy = conn->get();
  int screen = DefaultScreen(dpy);
  auto impl = std::make_unique<Impl>();
  impl->conn = conn;
  impl->info.shmid = -1;
  impl->image = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr,
                                &impl->info, width, height);
  if (!impl->image) return Errorf("cannot create a shared image of %dx%d", width, height);
  size_t size = static_cast<size_t>(impl->image->bytes_per_line) * height;
  impl->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (impl->info.shmid < 0) return SysError("shmget", "", errno);
  void* addr = shmat(impl->info.shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    int e = errno;
    shmctl(impl->info.shmid, IPC_RMID, nullptr);
    return SysError("shmat", "", e);
  }
  impl->info.shmaddr = impl->image->data = static_cast<char*>(addr);
  impl->info.readOnly = False;
  int code = conn->Checked([&] { XShmAttach(dpy, &impl->info); });
  impl->attached = code == 0;
  // Marked for removal once the server holds it, so the segment goes with its last user.
  shmctl(impl->info.shmid, IPC_RMID, nullptr);
  if (code != 0) return Errorf("the X server cannot attach shared memory (error %d)", code);
  return ShmImage(std::move(impl));
}

ShmImage::ShmImage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShmImage::ShmImage(ShmImage&& o) noexcept = default;
ShmImage& ShmImage::operator=(ShmImage&& o) noexcept = default;
ShmImage::~ShmImage() = default;

int ShmImage::width() const { return impl_->image->width; }
int ShmImage::height() const { return impl_->image->height; }
int ShmImage::stride() const { return impl_->image->bytes_per_line; }
uint8_t* ShmImage::data() const { return reinterpret_cast<uint8_t*>(impl_->image->data); }

bool ShmImage::Get(XWindow drawable, int x, int y) {
  if (impl_->conn->Lost()) return false;
  Status ok = XShmGetImage(impl_->conn->get(), drawable, impl_->image, x, y, AllPlanes);
  return ok && !impl_->conn->Lost();
}

namespace {

// Scales the field under `mask` of a pixel to 8 bits.
struct Channel {
  explicit Channel(unsigned long m) : shift(m ? std::countr_zero(m) : 0), bits(std::popcount(m)), mask(m) {}
  uint8_t Of(uint32_t pixel) const {
    if (bits == 0) return 0;
    uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    uint32_t top = (1u << bits) - 1;
    return static_cast<uint8_t>((v * 255 + top / 2) / top);
  }
  int shift, bits;
  unsigned long mask;
};

}  // namespace

void ToBGRX(const ShmImage& image, const PixelFormat& format, uint8_t* out) {
  Channel r(format.red), g(format.green), b(format.blue);
  const uint8_t* src = image.data();
  int bpp = format.bitsPerPixel / 8;
  for (int y = 0; y < image.height(); y++) {
    const uint8_t* row = src + static_cast<size_t>(y) * image.stride();
    for (int x = 0; x < image.width(); x++) {
      const uint8_t* p = row + x * bpp;
      uint32_t v = 0;
      for (int i = 0; i < bpp; i++) v |= static_cast<uint32_t>(p[format.lsbFirst ? i : bpp - 1 - i]) << (8 * i);
      *out++ = b.Of(v);
      *out++ = g.Of(v);
      *out++ = r.Of(v);
      *out++ = 0;
    }
  }
}

}  // namespace qm::platform::x11
