// The data-channel open message as the other peer sends it: a label comes out of a well-formed
// one only, and the message we send for a label reads back as that label.
#include "fuzz/support.h"
#include "rtc/data_channel.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  auto label = rtc::OpenLabel(msg);
  if (label) {
    QM_FUZZ_CHECK(size >= 12 + label->size());
    QM_FUZZ_CHECK(*label == AsText(msg.subspan(12, label->size())));
  }
  std::string_view asLabel = AsText(msg);
  auto again = rtc::OpenLabel(rtc::OpenMessage(asLabel));
  QM_FUZZ_CHECK(again && *again == asLabel);
  return 0;
}
