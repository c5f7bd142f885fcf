// Desktop duplication: the graphics objects that copy a monitor's image only when it changed.
// Shaped after the calls the duplicator makes (a factory of adapters, each with outputs that
// have a desktop rectangle and a rotation; a device with staging textures and a context that
// copies and maps them; an output duplication whose "acquire next frame" waits with a time-out
// and tells whether the image changed), with the same result codes. Every object is released
// by destroying it. On Linux there is one adapter; its outputs are the RandR monitors, a change
// of image is an XDamage report, and a copy is an MIT-SHM image of the monitor's area.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qm::platform {

using HResult = uint32_t;

namespace hr {
inline constexpr HResult kOK = 0;
inline constexpr HResult kFail = 0x80004005;
inline constexpr HResult kNoInterface = 0x80004002;
inline constexpr HResult kInvalidArg = 0x80070057;
inline constexpr HResult kOutOfMemory = 0x8007000E;
inline constexpr HResult kInvalidCall = 0x887A0001;
inline constexpr HResult kNotFound = 0x887A0002;
inline constexpr HResult kUnsupported = 0x887A0004;
inline constexpr HResult kDeviceRemoved = 0x887A0005;
inline constexpr HResult kNotCurrentlyAvailable = 0x887A0022;
inline constexpr HResult kAccessLost = 0x887A0026;
inline constexpr HResult kWaitTimeout = 0x887A0027;
}  // namespace hr

inline bool Failed(HResult r) { return (r & 0x80000000u) != 0; }

// Output rotations.
inline constexpr int kRotationUnspecified = 0;
inline constexpr int kRotationIdentity = 1;
inline constexpr int kRotation90 = 2;
inline constexpr int kRotation180 = 3;
inline constexpr int kRotation270 = 4;

// Texture formats, usages and access.
inline constexpr int kFormatB8G8R8A8 = 87;
inline constexpr int kFormatB5G6R5 = 85;
inline constexpr int kUsageDefault = 0;
inline constexpr int kUsageStaging = 3;
inline constexpr uint32_t kCpuAccessRead = 0x20000;

struct OutputDesc {
  std::string deviceName;
  int left = 0, top = 0, right = 0, bottom = 0;  // desktop rectangle
  bool attachedToDesktop = false;
  int rotation = kRotationUnspecified;
};

struct FrameInfo {
  int64_t lastPresentTime = 0;      // not 0 when the image changed
  int64_t lastMouseUpdateTime = 0;  // not 0 when the pointer changed
  uint32_t accumulatedFrames = 0;
  bool pointerVisible = false;
  int pointerX = 0, pointerY = 0;
};

struct TextureDesc {
  int width = 0, height = 0;
  int mipLevels = 1, arraySize = 1;
  int format = 0;
  int sampleCount = 1, sampleQuality = 0;
  int usage = kUsageDefault;
  uint32_t bindFlags = 0, cpuAccessFlags = 0, miscFlags = 0;
};

struct MappedSubresource {
  const uint8_t* data = nullptr;
  int rowPitch = 0;
  int depthPitch = 0;
};

class Texture2D {
 public:
  virtual ~Texture2D() = default;
  virtual TextureDesc GetDesc() const = 0;
};

// The resource of an acquired frame.
class FrameResource {
 public:
  virtual ~FrameResource() = default;
  virtual HResult QueryTexture(std::unique_ptr<Texture2D>* out) = 0;
};

class DeviceContext {
 public:
  virtual ~DeviceContext() = default;
  // Copies all of `src` into `dst`; textures of different sizes are left as they are.
  virtual void CopyResource(Texture2D& dst, Texture2D& src) = 0;
  virtual HResult Map(Texture2D& texture, MappedSubresource* out) = 0;
  virtual void Unmap(Texture2D& texture) = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual HResult CreateTexture2D(const TextureDesc& desc, std::unique_ptr<Texture2D>* out) = 0;
};

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // Waits up to `timeoutMs` for a new frame; kWaitTimeout when nothing changed meanwhile.
  virtual HResult AcquireNextFrame(uint32_t timeoutMs, FrameInfo* info, std::unique_ptr<FrameResource>* resource) = 0;
  virtual HResult ReleaseFrame() = 0;
};

class Output1 {
 public:
  virtual ~Output1() = default;
  virtual HResult DuplicateOutput(Device& device, std::unique_ptr<OutputDuplication>* out) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual HResult GetDesc(OutputDesc* out) = 0;
  virtual HResult QueryOutput1(std::unique_ptr<Output1>* out) = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  virtual HResult EnumOutputs(uint32_t index, std::unique_ptr<Output>* out) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  virtual HResult EnumAdapters1(uint32_t index, std::unique_ptr<Adapter>* out) = 0;
};

// The two entry points: the factory, and a device with its immediate context on an adapter.
class Graphics {
 public:
  virtual ~Graphics() = default;
  virtual HResult CreateFactory(std::unique_ptr<Factory>* out) = 0;
  virtual HResult CreateDevice(Adapter& adapter, std::unique_ptr<Device>* device,
                               std::unique_ptr<DeviceContext>* context) = 0;
};

// How often an X duplication asks where the pointer is although no device moved it: another
// program may have warped it.
inline constexpr std::chrono::milliseconds kPointerLook{1000};

// Duplication of the X server `display` ($DISPLAY when empty), asking for the pointer's place
// at least every `pointerLook`.
std::unique_ptr<Graphics> NewXGraphics(const std::string& display = "", std::chrono::milliseconds pointerLook = kPointerLook);

// The process's graphics: the X server in $DISPLAY, read when a factory is made.
Graphics& SystemGraphics();

}  // namespace qm::platform
