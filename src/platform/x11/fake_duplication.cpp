#include "platform/x11/fake_duplication.h"

#include <cstring>

namespace qm::platform {
namespace {

// Counts itself among the graphics' live objects.
class Counted {
 public:
  explicit Counted(FakeGraphics& g) : g_(g) { g_.liveObjects++; }
  ~Counted() { g_.liveObjects--; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  FakeGraphics& g_;
};

class FakeTexture final : public Texture2D, Counted {
 public:
  // A frame texture showing the desktop area at (x, y), or a staging texture with memory.
  FakeTexture(FakeGraphics& g, TextureDesc desc, int x, int y, bool staging)
      : Counted(g), desc_(desc), x_(x), y_(y) {
    if (staging) {
      pitch_ = desc.width * 4 + g.extraPitch;
      bytes_.resize(static_cast<size_t>(std::max(pitch_, desc.width * 4)) * desc.height);
    }
  }
  TextureDesc GetDesc() const override { return desc_; }

  void CopyFrom(const FakeTexture& src) {
    int w = std::min(desc_.width, std::max(0, pitch_ / 4));
    for (int row = 0; row < desc_.height; row++) {
      uint8_t* p = bytes_.data() + static_cast<size_t>(row) * std::max(pitch_, desc_.width * 4);
      for (int col = 0; col < w; col++, p += 4) {
        uint32_t v = g_.pixel(src.x_ + col, src.y_ + row);
        p[0] = v & 0xff;
        p[1] = (v >> 8) & 0xff;
        p[2] = (v >> 16) & 0xff;
        p[3] = 0xff;
      }
    }
  }
  bool staging() const { return !bytes_.empty(); }
  const uint8_t* data() const { return bytes_.data(); }
  int pitch() const { return pitch_; }

 private:
  TextureDesc desc_;
  int x_, y_;
  int pitch_ = 0;
  std::vector<uint8_t> bytes_;
};

class FakeResource final : public FrameResource, Counted {
 public:
  FakeResource(FakeGraphics& g, TextureDesc desc, int x, int y) : Counted(g), desc_(desc), x_(x), y_(y) {}
  HResult QueryTexture(std::unique_ptr<Texture2D>* out) override {
    if (g_.queryTexture != hr::kOK) return g_.queryTexture;
    *out = std::make_unique<FakeTexture>(g_, desc_, x_, y_, false);
    return hr::kOK;
  }

 private:
  TextureDesc desc_;
  int x_, y_;
};

class FakeContext final : public DeviceContext, Counted {
 public:
  using Counted::Counted;
  void CopyResource(Texture2D& dst, Texture2D& src) override {
    auto& to = static_cast<FakeTexture&>(dst);
    auto& from = static_cast<FakeTexture&>(src);
    if (to.GetDesc().width != from.GetDesc().width || to.GetDesc().height != from.GetDesc().height) return;
    g_.copies++;
    to.CopyFrom(from);
  }
  HResult Map(Texture2D& texture, MappedSubresource* out) override {
    if (g_.map != hr::kOK) return g_.map;
    auto& t = static_cast<FakeTexture&>(texture);
    if (!t.staging()) return hr::kInvalidArg;
    g_.maps++;
    out->data = t.data();
    out->rowPitch = t.pitch();
    return hr::kOK;
  }
  void Unmap(Texture2D&) override {}
};

class FakeDevice final : public Device, Counted {
 public:
  using Counted::Counted;
  HResult CreateTexture2D(const TextureDesc& desc, std::unique_ptr<Texture2D>* out) override {
    if (g_.createTexture != hr::kOK) return g_.createTexture;
    if (desc.usage != kUsageStaging || desc.cpuAccessFlags != kCpuAccessRead || desc.mipLevels != 1 ||
        desc.arraySize != 1 || desc.sampleCount != 1 || desc.bindFlags != 0) {
      return hr::kInvalidArg;
    }
    g_.stagingMade++;
    *out = std::make_unique<FakeTexture>(g_, desc, 0, 0, true);
    return hr::kOK;
  }
};

class FakeDuplication final : public OutputDuplication, Counted {
 public:
  FakeDuplication(FakeGraphics& g, OutputDesc d) : Counted(g), d_(std::move(d)) {}
  ~FakeDuplication() override { g_.heldFrames -= held_ ? 1 : 0; }

  HResult AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, std::unique_ptr<FrameResource>* resource) override {
    g_.acquireTimeouts.push_back(timeoutMs);
    if (held_) return hr::kInvalidCall;
    const bool moved = pointerChanged();
    if (g_.frames.empty() && !moved) {
      if (g_.clock) g_.clock->Advance(std::chrono::milliseconds(timeoutMs));
      return hr::kWaitTimeout;
    }
    FakeFrame f{hr::kOK, false};
    if (!g_.frames.empty()) {
      f = g_.frames.front();
      g_.frames.pop_front();
    }
    if (g_.clock) g_.clock->Advance(f.takes);
    if (f.result != hr::kOK) return f.result;
    *info = FrameInfo{};
    info->lastPresentTime = f.image ? 1 : 0;
    info->lastMouseUpdateTime = 1;
    TextureDesc desc;
    desc.width = g_.textureWidth ? g_.textureWidth : d_.right - d_.left;
    desc.height = g_.textureHeight ? g_.textureHeight : d_.bottom - d_.top;
    desc.format = g_.textureFormat;
    desc.bindFlags = 0x20;  // frames are render targets; the staging copy must not inherit it
    desc.mipLevels = 1;
    *resource = std::make_unique<FakeResource>(g_, desc, d_.left, d_.top);
    held_ = true;
    g_.heldFrames++;
    return hr::kOK;
  }

  HResult ReleaseFrame() override {
    if (!held_) return hr::kInvalidCall;
    held_ = false;
    g_.heldFrames--;
    return hr::kOK;
  }

 private:
  // Whether the watched pointer differs from what the last call saw (always on the first).
  bool pointerChanged() {
    if (!g_.pointerOf) return false;
    const FakeScreen& s = *g_.pointerOf;
    const CursorInfo& c = s.cursor;
    const bool changed = !seen_ || s.failCursorInfo != unreadable_ || c.showing != cursor_.showing ||
                         c.handle != cursor_.handle || c.x != cursor_.x || c.y != cursor_.y;
    seen_ = true;
    unreadable_ = s.failCursorInfo;
    cursor_ = c;
    return changed;
  }

  OutputDesc d_;
  bool held_ = false;
  bool seen_ = false, unreadable_ = false;
  CursorInfo cursor_;
};

class FakeOutput final : public Output, public Output1, Counted {
 public:
  FakeOutput(FakeGraphics& g, FakeOutputSpec spec) : Counted(g), spec_(std::move(spec)) {}
  HResult GetDesc(OutputDesc* out) override {
    if (spec_.getDesc != hr::kOK) return spec_.getDesc;
    *out = spec_.desc;
    return hr::kOK;
  }
  HResult QueryOutput1(std::unique_ptr<Output1>* out) override {
    if (spec_.queryOutput1 != hr::kOK) return spec_.queryOutput1;
    *out = std::make_unique<FakeOutput>(g_, spec_);
    return hr::kOK;
  }
  HResult DuplicateOutput(Device&, std::unique_ptr<OutputDuplication>* out) override {
    if (spec_.duplicate != hr::kOK) return spec_.duplicate;
    g_.duplicationsMade++;
    *out = std::make_unique<FakeDuplication>(g_, spec_.desc);
    return hr::kOK;
  }

 private:
  FakeOutputSpec spec_;
};

class FakeAdapter final : public Adapter, Counted {
 public:
  FakeAdapter(FakeGraphics& g, size_t index) : Counted(g), index_(index) {}
  HResult EnumOutputs(uint32_t i, std::unique_ptr<Output>* out) override {
    const auto& outputs = g_.adapters[index_].outputs;
    if (i >= outputs.size()) return hr::kNotFound;
    *out = std::make_unique<FakeOutput>(g_, outputs[i]);
    return hr::kOK;
  }
  size_t index() const { return index_; }

 private:
  size_t index_;
};

class FakeFactory final : public Factory, Counted {
 public:
  using Counted::Counted;
  HResult EnumAdapters1(uint32_t i, std::unique_ptr<Adapter>* out) override {
    if (i >= g_.adapters.size()) return hr::kNotFound;
    *out = std::make_unique<FakeAdapter>(g_, i);
    return hr::kOK;
  }
};

}  // namespace

HResult FakeGraphics::CreateFactory(std::unique_ptr<Factory>* out) {
  if (createFactory != hr::kOK) return createFactory;
  factoriesMade++;
  *out = std::make_unique<FakeFactory>(*this);
  return hr::kOK;
}

HResult FakeGraphics::CreateDevice(Adapter& adapter, std::unique_ptr<Device>* device,
                                   std::unique_ptr<DeviceContext>* context) {
  auto& a = static_cast<FakeAdapter&>(adapter);
  if (adapters[a.index()].createDevice != hr::kOK) return adapters[a.index()].createDevice;
  *device = std::make_unique<FakeDevice>(*this);
  *context = std::make_unique<FakeContext>(*this);
  return hr::kOK;
}

}  // namespace qm::platform
