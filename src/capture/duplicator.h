// The duplicator: copies one display's image through desktop duplication, only when it
// changed, into the capturer's frame buffer. Internal to the capturer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "capture/display.h"
#include "platform/x11/duplication.h"

namespace qm::capture {

// "no graphics output shows that display": no adapter has an output with the display's
// rectangle.
extern const Error ErrNoOutput;

class duplicator {
 public:
  // A duplicator for `d`, found on the first adapter that shows it.
  static Result<std::unique_ptr<duplicator>> make(platform::Graphics& g, const Display& d, const Clock& clock);
  ~duplicator() { close(); }
  duplicator(const duplicator&) = delete;
  duplicator& operator=(const duplicator&) = delete;

  // Puts the current image (a new one, or the copy held from before when nothing changed) into
  // `dst`, `w` × `h` pixels of 4 bytes; waits up to `waitMs` for a first image. With
  // `dstHolds` (dst still holds the image this duplicator put there last) an unchanged image
  // is not copied again; `copied` then tells whether it was. `pointer` tells whether the
  // system reported a pointer update (a move or a new shape) since the call before.
  Error frame(uint8_t* dst, int w, int h, int waitMs, bool dstHolds = false, bool* copied = nullptr,
              bool* pointer = nullptr);
  void close();

  const Display& display() const { return d_; }
  // The staging texture holds an image.
  bool have() const { return have_; }

 private:
  duplicator(const Display& d, const Clock& clock) : d_(d), clock_(clock) {}
  Error findOnAdapter(platform::Graphics& g, platform::Adapter& a);
  Error keep(platform::FrameResource* resource);

  Display d_;
  const Clock& clock_;
  std::unique_ptr<platform::Device> device_;
  std::unique_ptr<platform::DeviceContext> context_;
  std::unique_ptr<platform::OutputDuplication> dup_;
  std::unique_ptr<platform::Texture2D> staging_;
  int tw_ = 0, th_ = 0;
  bool have_ = false;
  bool fresh_ = false;  // the staging texture holds an image not yet copied out
};

}  // namespace qm::capture
