#include "capture/duplicator.h"

#include <cstring>

#include "base/format.h"

namespace qm::capture {

using namespace platform;

const Error ErrNoOutput = Error::New("no graphics output shows that display");

Result<std::unique_ptr<duplicator>> duplicator::make(Graphics& g, const Display& d, const Clock& clock) {
  std::unique_ptr<Factory> factory;
  HResult r = g.CreateFactory(&factory);
  if (Failed(r) || !factory) return Errorf("CreateDXGIFactory1: %#x", r);
  std::unique_ptr<duplicator> dup(new duplicator(d, clock));
  for (uint32_t i = 0;; i++) {
    std::unique_ptr<Adapter> adapter;
    r = factory->EnumAdapters1(i, &adapter);
    if (Failed(r) || !adapter) break;
    Error err = dup->findOnAdapter(g, *adapter);
    if (!err) return dup;
    if (!err.Is(ErrNoOutput)) return err;
  }
  return ErrNoOutput;
}

Error duplicator::findOnAdapter(Graphics& g, Adapter& a) {
  std::unique_ptr<Output> output;
  OutputDesc desc;
  for (uint32_t i = 0;; i++) {
    std::unique_ptr<Output> o;
    HResult r = a.EnumOutputs(i, &o);
    if (Failed(r) || !o) return ErrNoOutput;
    if (!Failed(o->GetDesc(&desc)) && desc.attachedToDesktop && desc.left == d_.X && desc.top == d_.Y &&
        desc.right - desc.left == d_.W && desc.bottom - desc.top == d_.H) {
      output = std::move(o);
      break;
    }
  }
  if (desc.rotation > kRotationIdentity) return Errorf("the display is rotated");
  HResult r = g.CreateDevice(a, &device_, &context_);
  if (Failed(r) || !device_ || !context_) {
    close();
    return Errorf("D3D11CreateDevice: %#x", r);
  }
  std::unique_ptr<Output1> output1;
  r = output->QueryOutput1(&output1);
  if (Failed(r) || !output1) {
    close();
    return Errorf("the output cannot be duplicated: %#x", r);
  }
  r = output1->DuplicateOutput(*device_, &dup_);
  output1.reset();
  if (Failed(r) || !dup_) {
    close();
    return Errorf("DuplicateOutput: %#x", r);
  }
  return {};
}

Error duplicator::frame(uint8_t* dst, int w, int h, int waitMs, bool dstHolds, bool* copied, bool* pointer) {
  if (copied) *copied = false;
  if (pointer) *pointer = false;
  TimePoint deadline = clock_.Now() + std::chrono::milliseconds(waitMs);
  uint32_t wait = static_cast<uint32_t>(waitMs);
  for (;;) {
    FrameInfo info;
    std::unique_ptr<FrameResource> resource;
    HResult r = dup_->AcquireNextFrame(wait, &info, &resource);
    if (r == hr::kWaitTimeout) {
      if (have_) break;  // nothing changed: the copy held from before is the image
      return Errorf("no frame yet");
    }
    if (Failed(r)) return Errorf("AcquireNextFrame: %#x", r);
    // A present time of 0 means that only the pointer moved.
    bool changed = info.lastPresentTime != 0;
    if (pointer && info.lastMouseUpdateTime != 0) *pointer = true;
    Error kept;
    if (changed) kept = keep(resource.get());
    resource.reset();
    dup_->ReleaseFrame();
    if (kept) return kept;
    if (changed || have_) break;
    TimePoint now = clock_.Now();
    if (now > deadline) return Errorf("no frame yet");
    wait = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
  }
  if (tw_ != w || th_ != h) return Errorf("the frame is %dx%d, the display %dx%d", tw_, th_, w, h);
  if (dstHolds && !fresh_) return {};  // an unchanged screen costs no copy at all
  MappedSubresource mapped;
  HResult r = context_->Map(*staging_, &mapped);
  if (Failed(r) || !mapped.data) return Errorf("Map: %#x", r);
  size_t row = static_cast<size_t>(w) * 4;
  if (mapped.rowPitch < static_cast<int>(row)) {
    context_->Unmap(*staging_);
    return Errorf("the frame's rows are shorter than the display");
  }
  if (mapped.rowPitch == static_cast<int>(row)) {
    std::memcpy(dst, mapped.data, row * h);
  } else {
    for (int y = 0; y < h; y++) std::memcpy(dst + row * y, mapped.data + static_cast<size_t>(mapped.rowPitch) * y, row);
  }
  context_->Unmap(*staging_);
  fresh_ = false;
  if (copied) *copied = true;
  return {};
}

Error duplicator::keep(FrameResource* resource) {
  std::unique_ptr<Texture2D> texture;
  HResult r = resource ? resource->QueryTexture(&texture) : hr::kNoInterface;
  if (Failed(r) || !texture) return Errorf("the frame is not a texture: %#x", r);
  if (!staging_) {
    TextureDesc desc = texture->GetDesc();
    if (desc.format != kFormatB8G8R8A8) return Errorf("frames are in format %d, not BGRA", desc.format);
    desc.mipLevels = 1;
    desc.arraySize = 1;
    desc.sampleCount = 1;
    desc.sampleQuality = 0;
    desc.usage = kUsageStaging;
    desc.bindFlags = 0;
    desc.cpuAccessFlags = kCpuAccessRead;
    desc.miscFlags = 0;
    r = device_->CreateTexture2D(desc, &staging_);
    if (Failed(r) || !staging_) {
      staging_.reset();
      return Errorf("CreateTexture2D: %#x", r);
    }
    tw_ = desc.width;
    th_ = desc.height;
  }
  context_->CopyResource(*staging_, *texture);
  have_ = true;
  fresh_ = true;
  return {};
}

void duplicator::close() {
  staging_.reset();
  dup_.reset();
  context_.reset();
  device_.reset();
  have_ = fresh_ = false;
}

}  // namespace qm::capture
