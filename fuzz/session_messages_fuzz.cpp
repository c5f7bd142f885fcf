// The session messages as either side reads them: every reader over the input, and for what a
// reader takes, the builder's message must read back to the same values.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "fuzz/support.h"
#include "proto/messages.h"

using namespace qm;
using namespace qm::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Msg m(data, size);

  uint32_t seq = 0;
  uint16_t x = 0, y = 0, w = 0, h = 0, vk = 0, scan = 0;
  if (ParseFrameBegin(m, &seq, &w, &h)) {
    Bytes b = FrameBegin(seq, w, h);
    QM_FUZZ_CHECK(Msg(b).size() == m.size() && std::equal(b.begin(), b.end(), m.begin()));
  }
  Msg jpeg;
  if (ParseTile(m, &x, &y, &w, &h, &jpeg)) {
    QM_FUZZ_CHECK(jpeg.data() == m.data() + kTileHeader && jpeg.size() == m.size() - kTileHeader && !jpeg.empty());
    Bytes b(m.begin(), m.end());
    PutTileHeader(b.data(), x, y, w, h);
    QM_FUZZ_CHECK(std::equal(b.begin(), b.end(), m.begin()));
  }
  if (ParseSeq(m, &seq)) {
    uint32_t again = 0;
    QM_FUZZ_CHECK(ParseSeq(FrameEnd(seq), &again) && again == seq);
    QM_FUZZ_CHECK(ParseSeq(Ack(seq), &again) && again == seq);
  }
  if (ParseMouseMove(m, &x, &y)) {
    Bytes b = MouseMove(x, y);
    QM_FUZZ_CHECK(std::equal(b.begin(), b.end(), m.begin(), m.end()));
  }
  uint8_t button = 0;
  bool down = false, extended = false;
  if (ParseMouseButton(m, &button, &down, &x, &y)) {
    uint8_t b2;
    bool d2;
    uint16_t x2, y2;
    QM_FUZZ_CHECK(ParseMouseButton(MouseButton(button, down, x, y), &b2, &d2, &x2, &y2));
    QM_FUZZ_CHECK(std::tie(b2, d2, x2, y2) == std::tie(button, down, x, y));
  }
  int16_t dx = 0, dy = 0;
  if (ParseWheel(m, &dx, &dy)) {
    Bytes b = Wheel(dx, dy);
    QM_FUZZ_CHECK(std::equal(b.begin(), b.end(), m.begin(), m.end()));
  }
  if (ParseKey(m, &vk, &scan, &down, &extended)) {
    uint16_t vk2, scan2;
    bool d2, e2;
    QM_FUZZ_CHECK(ParseKey(Key(vk, scan, down, extended), &vk2, &scan2, &d2, &e2));
    QM_FUZZ_CHECK(std::tie(vk2, scan2, d2, e2) == std::tie(vk, scan, down, extended));
  }
  int64_t nanos = 0;
  if (ParsePong(m, &nanos)) {
    int64_t again = 0;
    QM_FUZZ_CHECK(ParsePong(Pong(Ping(nanos)), &again) && again == nanos);
  }
  // Whatever a ping holds comes back behind the Pong type.
  if (!m.empty()) {
    Bytes pong = Pong(m);
    QM_FUZZ_CHECK(pong.size() == m.size() && pong[0] == type::Pong &&
                  std::equal(pong.begin() + 1, pong.end(), m.begin() + 1));
  }
  std::string text;
  if (ParseText(m, &text)) {
    std::string again;
    QM_FUZZ_CHECK(ParseText(Text(type::ClipboardToHost, text), &again) && again == text);
  }
  Info info;
  if (ParseJSON(m, &info)) {
    Info again;
    QM_FUZZ_CHECK(ParseJSON(JSON(type::HostInfo, info), &again));
    QM_FUZZ_CHECK(again == info);
  }
  if (size >= 2) {
    // Pointer fields from any float, and back to a pixel inside the display.
    float f;
    uint16_t u = GetU16(data);
    static_assert(sizeof f == 4);
    if (size >= 4) {
      std::memcpy(&f, data, 4);
      (void)Fraction(f);
    }
    int origin = static_cast<int8_t>(data[0]) * 1000, extent = data[1] * 40;
    int px = FromFraction(u, origin, extent);
    QM_FUZZ_CHECK(extent <= 1 ? px == origin : (px >= origin && px < origin + extent));
  }
  return 0;
}
