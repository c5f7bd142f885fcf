// Standard base64 as wire records and files carry it. The strict decoder takes only the one
// text the encoder writes for its bytes; any bytes encode to a text that decodes to them.
#include "fuzz/support.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string_view text = AsText(in);
  if (auto b = Base64Decode(text); b.ok()) {
    QM_FUZZ_CHECK(b->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    QM_FUZZ_CHECK(Base64Encode(*b) == text);
  }
  std::string encoded = Base64Encode(in);
  QM_FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
  auto back = Base64Decode(encoded);
  QM_FUZZ_CHECK(back.ok() && std::equal(back->begin(), back->end(), in.begin(), in.end()));
  return 0;
}
