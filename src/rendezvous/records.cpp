#include "rendezvous/records.h"

#include "base/bytes.h"
#include "base/json.h"

namespace qm::rendezvous {

namespace {

void put(OrderedJson& j, const char* key, const std::string& v, bool always = false) {
  if (always || !v.empty()) j[key] = v;
}

struct Field {
  const char* key;
  std::string* out;
};

Error readFields(std::string_view text, std::initializer_list<Field> fields) {
  QM_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  if (!j.is_object()) return Error::New("rendezvous: record is not a JSON object");
  for (const Field& f : fields) QM_RETURN_IF_ERROR(ReadString(j, f.key, f.out));
  return {};
}

}  // namespace

std::string EncodeWire(const Wire& w) {
  OrderedJson j = OrderedJson::object();
  put(j, "t", w.T, true);
  put(j, "sid", w.SID);
  put(j, "k", w.K);
  put(j, "c", w.C);
  put(j, "d", w.D);
  return DumpJSON(j);
}

Result<Wire> DecodeWire(std::string_view text) {
  Wire w;
  QM_RETURN_IF_ERROR(readFields(text, {{"t", &w.T}, {"sid", &w.SID}, {"k", &w.K}, {"c", &w.C}, {"d", &w.D}}));
  return w;
}

std::string EncodeInner(const Inner& in) {
  OrderedJson j = OrderedJson::object();
  put(j, "t", in.T, true);
  put(j, "sid", in.SID, true);
  put(j, "to", in.To);
  put(j, "c", in.C);
  put(j, "name", in.Name);
  put(j, "pw", in.Password);
  put(j, "sdp", in.SDP);
  put(j, "reason", in.Reason);
  return DumpJSON(j);
}

Result<Inner> DecodeInner(std::string_view text) {
  Inner in;
  QM_RETURN_IF_ERROR(readFields(text, {{"t", &in.T},
                                       {"sid", &in.SID},
                                       {"to", &in.To},
                                       {"c", &in.C},
                                       {"name", &in.Name},
                                       {"pw", &in.Password},
                                       {"sdp", &in.SDP},
                                       {"reason", &in.Reason}}));
  return in;
}

std::optional<identity::Key> ParseKey(std::string_view text) {
  auto b = Base64Decode(text);
  if (!b.ok() || b->size() != 32) return std::nullopt;
  identity::Key k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

std::string EncodeKey(const identity::Key& key) { return Base64Encode(key); }

}  // namespace qm::rendezvous
