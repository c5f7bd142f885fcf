// ICE candidates as the other peer writes them in its description. What is read must be
// formatted as a candidate that reads back the same.
#include "fuzz/candidate_fields.h"
#include "fuzz/support.h"
#include "rtc/sdp.h"

using namespace qm;
using namespace qm::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = ParseCandidate(AsText({data, size}));
  if (!c.ok()) return 0;
  std::string written = FormatCandidate(*c);
  auto again = ParseCandidate(written);
  bool same = again.ok() && fuzz::CandidateFields(*again) == fuzz::CandidateFields(*c);
  if (!same) std::fprintf(stderr, "formatted as: %s\n", written.c_str());
  QM_FUZZ_CHECK(same);
  return 0;
}
