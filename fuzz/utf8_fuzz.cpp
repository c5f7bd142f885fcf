// UTF-8 text from outside (the network, files, the clipboard): decoding walks the text in
// steps that cover it, repairs give valid text and leave valid text alone, what decodes
// encodes to the same bytes, and truncation keeps a valid prefix.
#include "base/utf8.h"
#include "fuzz/support.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = AsText({data, size});
  const bool valid = Utf8Valid(s);

  std::string rebuilt;
  size_t runes = 0;
  bool sawInvalid = false;
  for (size_t i = 0; i < s.size(); ++runes) {
    auto [r, n] = Utf8Decode(s, i);
    QM_FUZZ_CHECK(n >= 1 && n <= 4 && i + n <= s.size());
    if (r == kRuneError && n == 1) {
      sawInvalid = true;
    } else {
      std::string one;
      Utf8Append(one, r);
      QM_FUZZ_CHECK(one == s.substr(i, n));
      rebuilt += one;
      (void)Utf8IsPrint(r);
    }
    i += n;
  }
  QM_FUZZ_CHECK(sawInvalid == !valid);
  QM_FUZZ_CHECK(Utf8RuneCount(s) == runes);
  if (valid) QM_FUZZ_CHECK(rebuilt == s);

  std::string repaired = Utf8Repair(s);
  QM_FUZZ_CHECK(Utf8Valid(repaired));
  QM_FUZZ_CHECK(valid ? repaired == s : repaired != s);
  QM_FUZZ_CHECK(Utf8Repair(s, "") == rebuilt);

  std::string upper = Utf8ToUpper(s);
  if (valid) QM_FUZZ_CHECK(Utf8Valid(upper));

  size_t cut = size ? data[0] % (size + 1) : 0;
  std::string_view prefix = Utf8TruncateBytes(s, cut);
  QM_FUZZ_CHECK(prefix.size() <= cut && s.starts_with(prefix));
  if (valid) {
    QM_FUZZ_CHECK(Utf8Valid(prefix));
    // Nothing more than the rune that would not fit is cut off.
    QM_FUZZ_CHECK(cut - prefix.size() < 4 || prefix.size() == s.size());
  }
  return 0;
}
