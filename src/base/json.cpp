#include "base/json.h"

#include "base/format.h"

namespace qm {

namespace {

template <class J>
Result<J> parse(std::string_view text) {
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("invalid JSON");
  return j;
}

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error wrongType(std::string_view key) { return Errorf("json: %s: wrong type", key); }

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return parse<OrderedJson>(text); }

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string DumpJSON(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

Error ReadString(const Json& obj, std::string_view key, std::string* out, bool* present) {
  const Json* f = field(obj, key);
  if (present) *present = f != nullptr;
  if (!f) return {};
  if (!f->is_string()) return wrongType(key);
  *out = f->get_ref<const std::string&>();
  return {};
}

Error ReadBool(const Json& obj, std::string_view key, bool* out, bool* present) {
  const Json* f = field(obj, key);
  if (present) *present = f != nullptr;
  if (!f) return {};
  if (!f->is_boolean()) return wrongType(key);
  *out = f->get<bool>();
  return {};
}

Error ReadInt(const Json& obj, std::string_view key, int64_t* out, bool* present) {
  const Json* f = field(obj, key);
  if (present) *present = f != nullptr;
  if (!f) return {};
  if (f->is_number_integer() && !(f->is_number_unsigned() && f->get<uint64_t>() > INT64_MAX)) {
    *out = f->get<int64_t>();
    return {};
  }
  return wrongType(key);
}

Error ReadUint(const Json& obj, std::string_view key, uint64_t* out, bool* present) {
  const Json* f = field(obj, key);
  if (present) *present = f != nullptr;
  if (!f) return {};
  if (f->is_number_unsigned() || (f->is_number_integer() && f->get<int64_t>() >= 0)) {
    *out = f->get<uint64_t>();
    return {};
  }
  return wrongType(key);
}

Error ReadDouble(const Json& obj, std::string_view key, double* out, bool* present) {
  const Json* f = field(obj, key);
  if (present) *present = f != nullptr;
  if (!f) return {};
  if (!f->is_number()) return wrongType(key);
  *out = f->get<double>();
  return {};
}

Error ReadBytes(const Json& obj, std::string_view key, Bytes* out, bool* present) {
  std::string text;
  bool have = false;
  if (Error e = ReadString(obj, key, &text, &have)) return e;
  if (present) *present = have;
  if (!have) return {};
  auto b = Base64Decode(text);
  if (!b) return Errorf("json: %s: %v", key, b.error());
  *out = std::move(*b);
  return {};
}

}  // namespace qm
