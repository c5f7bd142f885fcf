// The rendezvous records as a host or viewer reads them off the bus: the outer and inner
// records, key fields and sealed boxes. What decodes must encode to a text that decodes to
// the same record; what is sealed must open to the same text.
#include <tuple>

#include "fuzz/support.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"

using namespace qm;
using namespace qm::rendezvous;

namespace {

auto fields(const Wire& w) { return std::tie(w.T, w.SID, w.K, w.C, w.D); }
auto fields(const Inner& in) { return std::tie(in.T, in.SID, in.To, in.C, in.Name, in.Password, in.SDP, in.Reason); }

const SharedKey& key() {
  static const SharedKey k = [] {
    SharedKey k;
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
    return k;
  }();
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText({data, size});

  if (auto w = DecodeWire(text); w.ok()) {
    auto again = DecodeWire(EncodeWire(*w));
    QM_FUZZ_CHECK(again.ok());
    QM_FUZZ_CHECK(fields(*again) == fields(*w));
  }
  if (auto in = DecodeInner(text); in.ok()) {
    auto again = DecodeInner(EncodeInner(*in));
    QM_FUZZ_CHECK(again.ok());
    QM_FUZZ_CHECK(fields(*again) == fields(*in));
  }
  if (auto k = ParseKey(text)) {
    auto again = ParseKey(EncodeKey(*k));
    QM_FUZZ_CHECK(again && *again == *k);
  }
  (void)Open(key(), text);
  auto sealed = Open(key(), Seal(key(), text));
  QM_FUZZ_CHECK(sealed.ok() && *sealed == text);
  return 0;
}
