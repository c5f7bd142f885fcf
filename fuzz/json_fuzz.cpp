// JSON text from outside, through the helpers every parser of ours uses: what parses must be
// written as text that parses to the same value, the field readers must agree with the value's
// type, and any text value (valid UTF-8 or not) must be written as JSON that parses.
#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/support.h"

using namespace qm;

namespace {

void readers(const Json& j) {
  if (!j.is_object()) return;
  int budget = 16;
  for (const auto& [key, value] : j.items()) {
    if (--budget < 0) break;
    bool present = false;
    std::string s;
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    Bytes bytes;
    QM_FUZZ_CHECK(!ReadString(j, key, &s, &present) == (value.is_string() || value.is_null()));
    QM_FUZZ_CHECK(present == !value.is_null());
    QM_FUZZ_CHECK(!ReadBool(j, key, &b) == (value.is_boolean() || value.is_null()));
    QM_FUZZ_CHECK(!ReadDouble(j, key, &d) == (value.is_number() || value.is_null()));
    if (!ReadInt(j, key, &i) && value.is_number()) QM_FUZZ_CHECK(Json(i) == value);
    if (!ReadUint(j, key, &u) && value.is_number()) QM_FUZZ_CHECK(Json(u) == value);
    if (!ReadBytes(j, key, &bytes) && value.is_string()) QM_FUZZ_CHECK(Base64Encode(bytes) == value.get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = AsText({data, size});
  if (auto j = ParseJSON(text); j.ok()) {
    auto again = ParseJSON(DumpJSON(*j));
    QM_FUZZ_CHECK(again.ok() && *again == *j);
    auto indented = ParseJSON(DumpJSON(*j, 2));
    QM_FUZZ_CHECK(indented.ok() && *indented == *j);
    readers(*j);
  }
  if (auto j = ParseOrderedJSON(text); j.ok()) {
    std::string written = DumpJSON(*j);
    auto again = ParseOrderedJSON(written);
    QM_FUZZ_CHECK(again.ok() && DumpJSON(*again) == written);
  }
  std::string dumped = DumpJSON(Json(std::string(text)));
  auto back = ParseJSON(dumped);
  QM_FUZZ_CHECK(back.ok() && back->is_string());
  const std::string& s = back->get_ref<const std::string&>();
  QM_FUZZ_CHECK(Utf8Valid(s));
  if (Utf8Valid(text)) QM_FUZZ_CHECK(s == text);
  return 0;
}
