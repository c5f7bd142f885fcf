// A picture as a toolkit image: RGBA pixels kept in memory and drawn scaled, with linear
// filtering (or nearest-neighbour, for pictures drawn one pixel per pixel), in any window. Each
// window keeps a texture of its own for every image it draws; after a change of some rectangles
// the window uploads only those (sub-image updates), not the whole picture again. A lent image
// keeps no pixels of its own: it reads its owner's, under the owner's lock, whenever it is drawn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ui/kit/layout.h"

namespace qm::ui {

class Image {
 public:
  enum class Filter { Linear, Nearest };

  // An image of w × h from RGBA rows (top-down, no padding: w × h × 4 bytes; missing bytes are
  // zero, that is transparent black).
  static std::shared_ptr<Image> New(int w, int h, std::vector<uint8_t> rgba, Filter filter = Filter::Linear);

  Point Size() const;
  // Copies the rectangles (clipped to the image) from `src`, a picture of the image's size
  // whose rows are `stride` bytes apart.
  void Update(const uint8_t* src, size_t stride, const std::vector<Rect>& rects);
  // A new picture of any size.
  void Replace(int w, int h, std::vector<uint8_t> rgba);
  // How a lent image reads its owner's pixels: `lend` calls `read` with them (RGBA rows, no
  // padding) and their size, unchanged meanwhile (the owner holds its lock).
  using Lender = std::function<void(const std::function<void(const uint8_t* rgba, Point size)>&)>;
  // An image whose pixels its owner keeps, so that they are not held twice; the owner tells it
  // of every change (Changed) and outlives it.
  static std::shared_ptr<Image> Lent(Lender lend, Filter filter = Filter::Linear);
  // The owner changed the rectangles of a lent image; a change of size is a new picture. The
  // pixels may have moved on by the time they are read: what changed meanwhile comes with the
  // next call. Update and Replace are for images with pixels of their own.
  void Changed(Point size, const std::vector<Rect>& rects);
  // One pixel's RGBA (zero outside).
  std::array<uint8_t, 4> At(int x, int y) const;
  // Lets `read` look at the pixels (RGBA rows, no padding) and their size, unchanged meanwhile;
  // a lent image's owner may have changed that size since it last told the image.
  void Read(const std::function<void(const uint8_t* rgba, Point size)>& read) const;

 private:
  friend class Textures;
  Image() = default;
  void set(int w, int h, std::vector<uint8_t> rgba);
  void logChanged(const std::vector<Rect>& rects);
  void trimLog();
  // Calls `read` with the pixels, the image's own or its owner's; under mu_.
  void view(const std::function<void(const uint8_t* rgba, Point size)>& read) const;

  mutable std::mutex mu_;
  Filter filter_ = Filter::Linear;
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> pix_;  // empty for a lent image
  Lender lend_;
  uint64_t version_ = 1;  // moves with every change
  // The rectangles changed after logBase_, each with the version that changed it; a texture
  // older than logBase_ (or older than the last Replace) is uploaded whole.
  uint64_t logBase_ = 1;
  std::deque<std::pair<uint64_t, Rect>> log_;
};

// Paints the image scaled into `size` pixels at ctx's origin, with the image's filter, and records
// an "image" node; nothing while measuring. Its size is `size` (within the constraints).
// An opaque image replaces what lies under it instead of being blended over it (its alpha is
// not looked at), which a software renderer does in far less time.
Dims image(const Ctx& ctx, const std::shared_ptr<Image>& img, Point size, bool opaque = false);

// One window's textures of the images it draws. Every call needs the window's OpenGL context
// current on the calling thread. A frame names its textures while it is laid out (Use) and
// brings them up to date only once it draws with them (Sync), so a frame that shows an image
// some other way uploads nothing for it.
class Textures {
 public:
  Textures() = default;
  ~Textures();  // deletes every texture
  Textures(const Textures&) = delete;
  Textures& operator=(const Textures&) = delete;

  // The texture of `img` for this frame (made when new); 0 when no texture can be made.
  unsigned Use(const std::shared_ptr<Image>& img);
  // Before the frame draws: brings the textures it uses up to date, but for `skip`'s: filled
  // whole when new or resized, otherwise only the rectangles changed since their last upload.
  void Sync(const Image* skip = nullptr);
  // After a frame is drawn: deletes the textures of images that it did not draw.
  void EndFrame();
  // The pixels uploaded by the frame that EndFrame last ended.
  uint64_t LastUploaded() const { return lastUploaded_; }

 private:
  struct Entry {
    std::weak_ptr<Image> img;
    unsigned tex = 0;
    int w = 0, h = 0;
    uint64_t version = 0;
    bool used = false;
  };
  void upload(Entry& e, const Image& img);
  std::map<const Image*, Entry> entries_;
  uint64_t uploaded_ = 0, lastUploaded_ = 0;
};

}  // namespace qm::ui
