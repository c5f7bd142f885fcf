#include "proto/messages.h"

#include "base/utf8.h"

namespace qm::proto {

namespace {

Bytes withType(uint8_t t, size_t reserve) {
  Bytes b;
  b.reserve(reserve);
  b.push_back(t);
  return b;
}

bool isType(Msg m, uint8_t t, size_t len) { return m.size() == len && m[0] == t; }

}  // namespace

OrderedJson ToJSON(const Info& info) {
  OrderedJson j;
  j["version"] = info.Version;
  j["hostname"] = info.Hostname;
  OrderedJson list = OrderedJson::array();
  for (const auto& d : info.Displays) {
    OrderedJson dj;
    dj["index"] = d.Index;
    dj["w"] = d.Width;
    dj["h"] = d.Height;
    dj["primary"] = d.Primary;
    dj["name"] = d.Name;
    list.push_back(std::move(dj));
  }
  j["displays"] = std::move(list);
  j["current"] = info.Current;
  j["allow_input"] = info.AllowInput;
  if (info.Files) j["files"] = true;
  return j;
}

namespace {

bool readInt(const Json& j, std::string_view key, int* out) {
  int64_t v = *out;
  if (ReadInt(j, key, &v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool FromJSON(const Json& j, Info* out) {
  if (!j.is_object()) return false;
  Info info;
  if (!readInt(j, "version", &info.Version)) return false;
  if (ReadString(j, "hostname", &info.Hostname)) return false;
  if (!readInt(j, "current", &info.Current)) return false;
  if (ReadBool(j, "allow_input", &info.AllowInput)) return false;
  if (ReadBool(j, "files", &info.Files)) return false;
  auto it = j.find("displays");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& dj : *it) {
      if (!dj.is_object()) return false;
      DisplayInfo d;
      if (!readInt(dj, "index", &d.Index) || !readInt(dj, "w", &d.Width) || !readInt(dj, "h", &d.Height)) return false;
      if (ReadBool(dj, "primary", &d.Primary) || ReadString(dj, "name", &d.Name)) return false;
      info.Displays.push_back(std::move(d));
    }
  }
  *out = std::move(info);
  return true;
}

Bytes JSON(uint8_t t, const Info& value) {
  std::string body = DumpJSON(ToJSON(value));
  Bytes b = withType(t, body.size() + 1);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

bool ParseJSON(Msg m, Info* out) {
  if (m.size() <= 1) return false;
  auto j = qm::ParseJSON(AsText(m.subspan(1)));
  if (!j.ok()) return false;
  return FromJSON(*j, out);
}

Bytes FrameBegin(uint32_t seq, uint16_t width, uint16_t height) {
  Bytes b = withType(type::FrameBegin, 9);
  PutU32(b, seq);
  PutU16(b, width);
  PutU16(b, height);
  return b;
}

bool ParseFrameBegin(Msg m, uint32_t* seq, uint16_t* width, uint16_t* height) {
  if (!isType(m, type::FrameBegin, 9)) return false;
  *seq = GetU32(&m[1]);
  *width = GetU16(&m[5]);
  *height = GetU16(&m[7]);
  return true;
}

void PutTileHeader(uint8_t* buf, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  buf[0] = type::Tile;
  uint16_t f[4] = {x, y, w, h};
  for (int i = 0; i < 4; ++i) {
    buf[1 + 2 * i] = static_cast<uint8_t>(f[i]);
    buf[2 + 2 * i] = static_cast<uint8_t>(f[i] >> 8);
  }
}

bool ParseTile(Msg m, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, Msg* jpeg) {
  if (m.size() < kTileHeader + 1 || m[0] != type::Tile) return false;
  *x = GetU16(&m[1]);
  *y = GetU16(&m[3]);
  *w = GetU16(&m[5]);
  *h = GetU16(&m[7]);
  *jpeg = m.subspan(kTileHeader);
  return true;
}

Bytes seqMsg(uint8_t t, uint32_t seq) {
  Bytes b = withType(t, 5);
  PutU32(b, seq);
  return b;
}

bool ParseSeq(Msg m, uint32_t* seq) {
  if (m.size() != 5) return false;
  *seq = GetU32(&m[1]);
  return true;
}

Bytes MouseMove(uint16_t x, uint16_t y) {
  Bytes b = withType(type::MouseMove, 5);
  PutU16(b, x);
  PutU16(b, y);
  return b;
}

bool ParseMouseMove(Msg m, uint16_t* x, uint16_t* y) {
  if (!isType(m, type::MouseMove, 5)) return false;
  *x = GetU16(&m[1]);
  *y = GetU16(&m[3]);
  return true;
}

Bytes MouseButton(uint8_t button, bool down, uint16_t x, uint16_t y) {
  Bytes b = withType(type::MouseButton, 7);
  b.push_back(button);
  b.push_back(down ? 1 : 0);
  PutU16(b, x);
  PutU16(b, y);
  return b;
}

bool ParseMouseButton(Msg m, uint8_t* button, bool* down, uint16_t* x, uint16_t* y) {
  if (!isType(m, type::MouseButton, 7)) return false;
  *button = m[1];
  *down = m[2] != 0;
  *x = GetU16(&m[3]);
  *y = GetU16(&m[5]);
  return true;
}

Bytes Wheel(int16_t dx, int16_t dy) {
  Bytes b = withType(type::Wheel, 5);
  PutU16(b, static_cast<uint16_t>(dx));
  PutU16(b, static_cast<uint16_t>(dy));
  return b;
}

bool ParseWheel(Msg m, int16_t* dx, int16_t* dy) {
  if (!isType(m, type::Wheel, 5)) return false;
  *dx = static_cast<int16_t>(GetU16(&m[1]));
  *dy = static_cast<int16_t>(GetU16(&m[3]));
  return true;
}

Bytes Key(uint16_t vk, uint16_t scan, bool down, bool extended) {
  Bytes b = withType(type::Key, 6);
  PutU16(b, vk);
  PutU16(b, scan);
  b.push_back(static_cast<uint8_t>((down ? 1 : 0) | (extended ? 2 : 0)));
  return b;
}

bool ParseKey(Msg m, uint16_t* vk, uint16_t* scan, bool* down, bool* extended) {
  if (!isType(m, type::Key, 6)) return false;
  *vk = GetU16(&m[1]);
  *scan = GetU16(&m[3]);
  *down = (m[5] & 1) != 0;
  *extended = (m[5] & 2) != 0;
  return true;
}

Bytes DisplaySelect(uint8_t index) { return Bytes{type::DisplaySelect, index}; }
Bytes QualitySelect(uint8_t level) { return Bytes{type::QualitySelect, level}; }

Bytes Ping(int64_t unixNanos) {
  Bytes b = withType(type::Ping, 9);
  PutU64(b, static_cast<uint64_t>(unixNanos));
  return b;
}

Bytes Pong(Msg ping) {
  Bytes b = withType(type::Pong, ping.size());
  if (ping.size() > 1) b.insert(b.end(), ping.begin() + 1, ping.end());
  return b;
}

bool ParsePong(Msg m, int64_t* unixNanos) {
  if (!isType(m, type::Pong, 9)) return false;
  *unixNanos = static_cast<int64_t>(GetU64(&m[1]));
  return true;
}

Bytes Text(uint8_t t, std::string_view text) {
  Bytes b = withType(t, text.size() + 1);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

bool ParseText(Msg m, std::string* text) {
  if (m.empty()) return false;
  std::string_view body = AsText(m.subspan(1));
  if (!Utf8Valid(body)) return false;
  text->assign(body);
  return true;
}

uint16_t Fraction(float v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 1) return 65535;
  return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

int FromFraction(uint16_t u, int origin, int size) {
  if (size <= 1) return origin;
  return origin + static_cast<int>(static_cast<int64_t>(u) * (size - 1) / 65535);
}

}  // namespace qm::proto
