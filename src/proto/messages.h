// Session messages: one type byte followed by little-endian fields, UTF-8 text, JPEG data or a
// JSON body. Builders give a fresh message; readers take a whole message and say whether it is
// well-formed. Host to viewer: types 1-6; viewer to host: 16-24; file transfer: 32-41.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"

namespace qm::proto {

using Msg = std::span<const uint8_t>;

namespace type {
inline constexpr uint8_t HostInfo = 1;
inline constexpr uint8_t FrameBegin = 2;
inline constexpr uint8_t Tile = 3;
inline constexpr uint8_t FrameEnd = 4;
inline constexpr uint8_t Pong = 5;
inline constexpr uint8_t ClipboardToViewer = 6;
inline constexpr uint8_t Ack = 16;
inline constexpr uint8_t MouseMove = 17;
inline constexpr uint8_t MouseButton = 18;
inline constexpr uint8_t Wheel = 19;
inline constexpr uint8_t Key = 20;
inline constexpr uint8_t DisplaySelect = 21;
inline constexpr uint8_t QualitySelect = 22;
inline constexpr uint8_t Ping = 23;
inline constexpr uint8_t ClipboardToHost = 24;
inline constexpr uint8_t FileFirst = 32;
inline constexpr uint8_t FileLast = 41;
}  // namespace type

// One display of the host, as the viewer sees it.
struct DisplayInfo {
  int Index = 0;
  int Width = 0;
  int Height = 0;
  bool Primary = false;
  std::string Name;

  bool operator==(const DisplayInfo&) const = default;
};

// The host's description of itself.
struct Info {
  int Version = 1;
  std::string Hostname;
  std::vector<DisplayInfo> Displays;
  int Current = 0;
  bool AllowInput = false;
  bool Files = false;  // omitted from the JSON when false

  bool operator==(const Info&) const = default;
};

OrderedJson ToJSON(const Info& info);
// False when the JSON does not decode into the record (a field of the wrong type).
bool FromJSON(const Json& j, Info* out);

// [type] + the JSON of `value`; only the type byte when encoding fails.
Bytes JSON(uint8_t t, const Info& value);
// Decodes the JSON after the type byte; a message of 1 byte or less is refused.
bool ParseJSON(Msg m, Info* out);

inline constexpr size_t kTileHeader = 9;

Bytes FrameBegin(uint32_t seq, uint16_t width, uint16_t height);
bool ParseFrameBegin(Msg m, uint32_t* seq, uint16_t* width, uint16_t* height);

// Writes the 9-byte head of a Tile message into the start of `buf`.
void PutTileHeader(uint8_t* buf, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
// Well-formed at 10 bytes or more; `jpeg` points into `m`.
bool ParseTile(Msg m, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, Msg* jpeg);

Bytes seqMsg(uint8_t t, uint32_t seq);
bool ParseSeq(Msg m, uint32_t* seq);
inline Bytes FrameEnd(uint32_t seq) { return seqMsg(type::FrameEnd, seq); }
inline Bytes Ack(uint32_t seq) { return seqMsg(type::Ack, seq); }

Bytes MouseMove(uint16_t x, uint16_t y);
bool ParseMouseMove(Msg m, uint16_t* x, uint16_t* y);

// button: 0 left, 1 right, 2 middle.
Bytes MouseButton(uint8_t button, bool down, uint16_t x, uint16_t y);
bool ParseMouseButton(Msg m, uint8_t* button, bool* down, uint16_t* x, uint16_t* y);

Bytes Wheel(int16_t dx, int16_t dy);
bool ParseWheel(Msg m, int16_t* dx, int16_t* dy);

Bytes Key(uint16_t vk, uint16_t scan, bool down, bool extended);
bool ParseKey(Msg m, uint16_t* vk, uint16_t* scan, bool* down, bool* extended);

Bytes DisplaySelect(uint8_t index);
Bytes QualitySelect(uint8_t level);
// [23][signed 64-bit clock in Unix nanoseconds].
Bytes Ping(int64_t unixNanos);
// [5] + every byte after the type byte of `ping`.
Bytes Pong(Msg ping);
// The echoed clock of a Pong; well-formed only at exactly 9 bytes.
bool ParsePong(Msg m, int64_t* unixNanos);

// [type] + the text's bytes (types 6 and 24).
Bytes Text(uint8_t t, std::string_view text);
// Well-formed only when the text is valid UTF-8 (an empty text is valid).
bool ParseText(Msg m, std::string* text);

// Types 32..41 belong to file transfer.
inline bool IsFile(Msg m) { return !m.empty() && m[0] >= type::FileFirst && m[0] <= type::FileLast; }

// A picture fraction (0..1) as the 16-bit pointer field.
uint16_t Fraction(float v);
// The desktop pixel of field `u` on a display with origin `origin` and extent `size`.
int FromFraction(uint16_t u, int origin, int size);

}  // namespace qm::proto
