// Session descriptions as they come from the other peer, read as an offer and as an answer.
// Whatever is read must be written as a description that reads back the same.
#include <tuple>

#include "fuzz/candidate_fields.h"
#include "fuzz/support.h"
#include "rtc/sdp.h"

using namespace qm;
using namespace qm::rtc;

namespace {

bool same(const SessionDescription& a, const SessionDescription& b) {
  if (std::tie(a.iceUfrag, a.icePwd, a.iceLite, a.fingerprint.algorithm, a.fingerprint.digest, a.setup, a.mid,
               a.sctpPort, a.maxMessageSize) != std::tie(b.iceUfrag, b.icePwd, b.iceLite, b.fingerprint.algorithm,
                                                         b.fingerprint.digest, b.setup, b.mid, b.sctpPort,
                                                         b.maxMessageSize)) {
    return false;
  }
  if (a.candidates.size() != b.candidates.size()) return false;
  for (size_t i = 0; i < a.candidates.size(); ++i) {
    if (fuzz::CandidateFields(a.candidates[i]) != fuzz::CandidateFields(b.candidates[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText({data, size});
  for (bool isOffer : {true, false}) {
    auto d = ParseSDP(text, isOffer);
    if (!d.ok()) continue;
    std::string written = WriteSDP(*d);
    auto again = ParseSDP(written, isOffer);
    if (!again.ok()) {
      std::fprintf(stderr, "written description does not read back: %s\n%s\n", again.error().Message().c_str(),
                   written.c_str());
    }
    QM_FUZZ_CHECK(again.ok());
    QM_FUZZ_CHECK(same(*again, *d));
  }
  return 0;
}
