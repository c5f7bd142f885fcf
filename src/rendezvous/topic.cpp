#include "rendezvous/topic.h"

#include "base/utf8.h"

namespace qm::rendezvous {

namespace {

bool forbidden(char32_t r) {
  if (r == U'+' || r == U'#') return true;
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r >= 0xFDD0 && r <= 0xFDEF) return true;
  return (r & 0xFFFE) == 0xFFFE;  // U+FFFE, U+FFFF and their like in every plane
}

}  // namespace

bool ValidTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > 65535) return false;
  for (size_t pos = 0; pos < topic.size();) {
    auto [r, n] = Utf8Decode(topic, pos);
    if (r == kRuneError && n == 1) return false;
    if (forbidden(r)) return false;
    pos += n;
  }
  return true;
}

}  // namespace qm::rendezvous
