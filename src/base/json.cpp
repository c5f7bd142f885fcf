#include "base/json.h"

#include <cstdio>

#include "base/format.h"

namespace qm {

namespace {

// The library's own document builder, stopped at the first array or object nested deeper
// than the limit: the parser then gives up at once instead of reading the rest.
template <class J>
class DepthLimited {
 public:
  DepthLimited(J& root, int maxDepth) : dom_(root, /*allow_exceptions=*/false), maxDepth_(maxDepth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename J::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& s) { return dom_.number_float(v, s); }
  bool string(typename J::string_t& v) { return dom_.string(v); }
  bool binary(typename J::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(typename J::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    // The position as the message gives it, so the two always agree.
    JSONPosition at;
    const size_t line = what.find(" at line ");
    if (line == std::string::npos ||
        std::sscanf(what.c_str() + line, " at line %d, column %d", &at.Line, &at.Column) != 2) {
      at = {};
    }
    err_ = at.Line > 0 ? Error::WithValue(at, what) : Error::New(what);
    return false;
  }

  const Error& err() const { return err_; }

 private:
  bool deeper() {
    if (++depth_ <= maxDepth_) return true;
    err_ = Errorf("json: nested deeper than %d levels", maxDepth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const int maxDepth_;
  int depth_ = 0;
  Error err_;
};

template <class J>
Result<J> parse(std::string_view text, int maxDepth, bool whole) {
  J j;
  DepthLimited<J> sax(j, maxDepth);
  bool ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, /*strict=*/whole);
  if (sax.err()) return sax.err();
  if (!ok) return Error::New("invalid JSON");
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

Result<Json> ParseJSON(std::string_view text, int maxDepth) { return parse<Json>(text, maxDepth, true); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text, int maxDepth) {
  return parse<OrderedJson>(text, maxDepth, true);
}
Result<Json> ParseFirstJSON(std::string_view text, int maxDepth) { return parse<Json>(text, maxDepth, false); }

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
