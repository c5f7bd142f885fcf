// Device IDs as people type them and as keys give them. A typed ID that is accepted is 20
// characters of the ID alphabet and is accepted again in its display form; the ID of any key
// is such an ID.
#include "fuzz/support.h"
#include "identity/identity.h"

using namespace qm;
using namespace qm::identity;

namespace {

bool isRawID(const std::string& id) {
  if (id.size() != kIDLength) return false;
  for (char c : id) {
    if (kIDAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view typed = AsText({data, size});
  (void)FormatID(typed);
  if (auto id = NormalizeID(typed); id.ok()) {
    QM_FUZZ_CHECK(isRawID(*id));
    std::string shown = FormatID(*id);
    QM_FUZZ_CHECK(shown.size() == 23);
    auto again = NormalizeID(shown);
    QM_FUZZ_CHECK(again.ok() && *again == *id);
  }
  std::string fromKey = IDFromPublic({data, size});
  QM_FUZZ_CHECK(isRawID(fromKey));
  auto again = NormalizeID(FormatID(fromKey));
  QM_FUZZ_CHECK(again.ok() && *again == fromKey);
  if (size == 32) {
    auto ident = FromPrivate({data, size});
    QM_FUZZ_CHECK(ident.ok() && isRawID(ident->ID()));
  } else {
    QM_FUZZ_CHECK(!FromPrivate({data, size}).ok());
  }
  return 0;
}
