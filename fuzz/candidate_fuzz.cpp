// ICE candidates as the other peer writes them in its description. What is read must be
// formatted as a candidate that reads back the same.
#include <tuple>

#include "fuzz/support.h"
#include "rtc/sdp.h"

using namespace qm;
using namespace qm::rtc;

namespace {

auto fields(const Candidate& c) {
  return std::tie(c.foundation, c.component, c.transport, c.priority, c.address, c.port, c.type, c.relAddress,
                  c.relPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = ParseCandidate(AsText({data, size}));
  if (!c.ok()) return 0;
  std::string written = FormatCandidate(*c);
  auto again = ParseCandidate(written);
  if (!again.ok() || fields(*again) != fields(*c)) std::fprintf(stderr, "formatted as: %s\n", written.c_str());
  QM_FUZZ_CHECK(again.ok());
  QM_FUZZ_CHECK(fields(*again) == fields(*c));
  return 0;
}
