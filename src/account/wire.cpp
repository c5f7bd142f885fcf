#include "account/wire.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/rfc3339.h"

namespace qm::account {

namespace {

// The object at `key`: absent and null read as an empty object; another type fails.
Result<const Json*> object(const Json& j, const char* key) {
  static const Json empty = Json::object();
  if (j.is_null()) return &empty;
  if (!j.is_object()) return ErrNotUnderstood;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return &empty;
  if (!it->is_object()) return ErrNotUnderstood;
  return &*it;
}

bool isRecord(const Json& j) { return j.is_null() || j.is_object(); }

}  // namespace

std::optional<Json> parseAnswer(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json();
  auto j = ParseJSON(text);
  if (!j.ok()) return std::nullopt;
  return std::move(*j);
}

bool headerSafe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

Result<std::string> encodeSignIn(const std::string& email, const std::string& password) {
  Json j = {{"email", email}, {"password", password}};  // keys sorted: email, password
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return qm::Error::New("account: the e-mail address and password must be UTF-8 text");
  }
}

std::string encodeVault(int64_t version, const Bytes& data) {
  OrderedJson j;
  j["version"] = version;
  j["data"] = Base64Encode(data);
  return DumpJSON(j);
}

Result<SignedIn> decodeSignIn(const Json& j) {
  if (!isRecord(j)) return ErrNotUnderstood;
  SignedIn s;
  QM_ASSIGN_OR_RETURN(const Json* user, object(j, "user"));
  if (!j.is_null() && ReadString(j, "token", &s.Token)) return ErrNotUnderstood;
  // It travels in a header: one with line breaks would add headers of the service's choosing.
  if (!headerSafe(s.Token)) return ErrNotUnderstood;
  if (ReadString(*user, "email", &s.Email)) return ErrNotUnderstood;
  return s;
}

Result<std::string> decodeMe(const Json& j) {
  QM_ASSIGN_OR_RETURN(const Json* user, object(j, "user"));
  std::string email;
  if (ReadString(*user, "email", &email)) return ErrNotUnderstood;
  return email;
}

Result<RelayAccess> decodeRelay(const Json& j) {
  if (!isRecord(j)) return ErrNotUnderstood;
  RelayAccess a;
  if (j.is_null()) return a;
  if (auto it = j.find("ice_servers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return ErrNotUnderstood;
    for (const Json& s : *it) {
      if (!isRecord(s)) return ErrNotUnderstood;
      RelayServer r;
      if (s.is_object()) {
        if (auto u = s.find("urls"); u != s.end() && !u->is_null()) {
          if (!u->is_array()) return ErrNotUnderstood;
          for (const Json& url : *u) {
            if (!url.is_string()) return ErrNotUnderstood;
            r.URLs.push_back(url.get<std::string>());
          }
        }
        if (ReadString(s, "username", &r.Username) || ReadString(s, "credential", &r.Credential)) {
          return ErrNotUnderstood;
        }
      }
      a.ICEServers.push_back(std::move(r));
    }
  }
  std::string expires;
  bool present = false;
  if (ReadString(j, "expires_at", &expires, &present)) return ErrNotUnderstood;
  if (present) {
    a.ExpiresAt = ParseRFC3339(expires);
    if (!a.ExpiresAt) return ErrNotUnderstood;
  }
  return a;
}

Result<VaultRecord> decodeVault(const Json& j) {
  if (!isRecord(j)) return ErrNotUnderstood;
  VaultRecord v;
  if (j.is_null()) return v;
  if (ReadInt(j, "version", &v.Version) || ReadBytes(j, "data", &v.Data)) return ErrNotUnderstood;
  return v;
}

Result<int64_t> decodeVersion(const Json& j) {
  if (!isRecord(j)) return ErrNotUnderstood;
  int64_t v = 0;
  if (!j.is_null() && ReadInt(j, "version", &v)) return ErrNotUnderstood;
  return v;
}

void decodeError(const Json& j, std::string* code, std::string* message) {
  if (!j.is_object()) return;
  auto it = j.find("error");
  if (it == j.end() || !it->is_object()) return;
  std::string c, m;
  if (!ReadString(*it, "code", &c)) *code = c;
  if (!ReadString(*it, "message", &m)) *message = m;
}

}  // namespace qm::account
