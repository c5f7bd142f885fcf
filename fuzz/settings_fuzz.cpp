// The settings file as it is read from disk (any text a user or another program left there).
// What decodes must encode to a text that decodes again, and to the same text once more.
#include "config/fileformat.h"
#include "fuzz/support.h"

using namespace qm;
using namespace qm::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText({data, size});
  (void)parseJSONText(text, true);
  auto f = decodeFile(text);
  if (!f.ok()) return 0;
  std::string written = encodeFile(*f);
  auto again = decodeFile(written);
  if (!again.ok()) std::fprintf(stderr, "%s\n%s\n", again.error().Message().c_str(), written.c_str());
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(encodeFile(*again) == written);
  return 0;
}
