#include "config/fileformat.h"

#include "base/format.h"

namespace qm::config {

namespace {

Error wrongType(std::string_view key) { return Errorf("json: %s: wrong type", key); }

// A field that must be a list (or missing, or null).
Error readList(const Json& obj, std::string_view key, const Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return wrongType(key);
  *out = &*it;
  return {};
}

// A field that must be an object (or missing, or null).
Error readObject(const Json& obj, std::string_view key, const Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return wrongType(key);
  *out = &*it;
  return {};
}

Error readStrings(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* list = nullptr;
  QM_RETURN_IF_ERROR(readList(obj, key, &list));
  out->clear();
  if (!list) return {};
  for (const Json& v : *list) {
    if (v.is_null()) out->emplace_back();
    else if (v.is_string()) out->push_back(v.get<std::string>());
    else return wrongType(key);
  }
  return {};
}

Error decodePeer(const Json& v, filePeer* p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongType("peers");
  QM_RETURN_IF_ERROR(ReadString(v, "name", &p->name));
  QM_RETURN_IF_ERROR(ReadString(v, "id", &p->id));
  QM_RETURN_IF_ERROR(ReadString(v, "password", &p->password));
  return ReadInt(v, "modified", &p->modified);
}

Error decodeICE(const Json& v, fileICEServer* s) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongType("ice_servers");
  QM_RETURN_IF_ERROR(readStrings(v, "urls", &s->urls));
  QM_RETURN_IF_ERROR(ReadString(v, "username", &s->username));
  return ReadString(v, "credential", &s->credential);
}

// A list of records, each read by `decode`.
template <class T>
Error readRecords(const Json& obj, std::string_view key, Error (*decode)(const Json&, T*), std::vector<T>* out) {
  const Json* list = nullptr;
  QM_RETURN_IF_ERROR(readList(obj, key, &list));
  if (!list) return {};
  for (const Json& v : *list) {
    T item;
    QM_RETURN_IF_ERROR(decode(v, &item));
    out->push_back(std::move(item));
  }
  return {};
}

}  // namespace

Result<Json> parseJSONText(std::string_view text, bool firstValueOnly) {
  return firstValueOnly ? ParseFirstJSON(text) : ParseJSON(text);
}

std::string escapeJSON(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < dumped.size() && dumped[i + 1] == '\x80' && (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
          out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string encodeFile(const fileFormat& f) {
  OrderedJson j;
  j["version"] = f.version;
  j["private_key"] = f.privateKey;
  j["password"] = f.password;
  j["allow_remote"] = f.allowRemote;
  j["allow_input"] = f.allowInput;
  j["device_name"] = f.deviceName;
  if (f.peers.empty()) {
    j["peers"] = nullptr;
  } else {
    OrderedJson peers = OrderedJson::array();
    for (const filePeer& p : f.peers) {
      OrderedJson e;
      e["name"] = p.name;
      e["id"] = p.id;
      if (!p.password.empty()) e["password"] = p.password;
      if (p.modified != 0) e["modified"] = p.modified;
      peers.push_back(std::move(e));
    }
    j["peers"] = std::move(peers);
  }
  if (!f.brokers.empty()) j["brokers"] = f.brokers;
  if (!f.iceServers.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const fileICEServer& s : f.iceServers) {
      OrderedJson e;
      e["urls"] = s.urls;  // an empty list is written as []
      if (!s.username.empty()) e["username"] = s.username;
      if (!s.credential.empty()) e["credential"] = s.credential;
      list.push_back(std::move(e));
    }
    j["ice_servers"] = std::move(list);
  }
  if (!f.theme.empty()) j["theme"] = f.theme;
  if (f.account) {
    OrderedJson a;
    a["email"] = f.account->email;
    a["token"] = f.account->token;
    if (!f.account->vaultKey.empty()) a["vault_key"] = f.account->vaultKey;
    j["account"] = std::move(a);
  }
  if (f.hideAccountPrompt) j["hide_account_prompt"] = true;
  if (f.sync) {
    OrderedJson s;
    s["version"] = f.sync->version;
    if (!f.sync->base.empty()) {
      OrderedJson base = OrderedJson::object();
      for (const auto& [id, digest] : f.sync->base) base[id] = digest;  // the map keeps keys sorted
      s["base"] = std::move(base);
    }
    j["sync"] = std::move(s);
  }
  return escapeJSON(DumpJSON(j, 2));
}

Result<fileFormat> decodeFile(std::string_view text) {
  QM_ASSIGN_OR_RETURN(Json j, parseJSONText(text));
  fileFormat f;
  f.version = 0;  // not checked; a missing one reads as 0 like every other number
  if (j.is_null()) return f;
  if (!j.is_object()) return Error::New("json: the settings are not an object");
  QM_RETURN_IF_ERROR(ReadString(j, "private_key", &f.privateKey));
  QM_RETURN_IF_ERROR(ReadString(j, "password", &f.password));
  QM_RETURN_IF_ERROR(ReadBool(j, "allow_remote", &f.allowRemote));
  QM_RETURN_IF_ERROR(ReadBool(j, "allow_input", &f.allowInput));
  QM_RETURN_IF_ERROR(ReadString(j, "device_name", &f.deviceName));

  QM_RETURN_IF_ERROR(readRecords(j, "peers", decodePeer, &f.peers));
  QM_RETURN_IF_ERROR(readStrings(j, "brokers", &f.brokers));
  QM_RETURN_IF_ERROR(readRecords(j, "ice_servers", decodeICE, &f.iceServers));
  QM_RETURN_IF_ERROR(ReadString(j, "theme", &f.theme));

  const Json* obj = nullptr;
  QM_RETURN_IF_ERROR(readObject(j, "account", &obj));
  if (obj) {
    fileAccount a;
    QM_RETURN_IF_ERROR(ReadString(*obj, "email", &a.email));
    QM_RETURN_IF_ERROR(ReadString(*obj, "token", &a.token));
    QM_RETURN_IF_ERROR(ReadString(*obj, "vault_key", &a.vaultKey));
    f.account = std::move(a);
  }
  QM_RETURN_IF_ERROR(ReadBool(j, "hide_account_prompt", &f.hideAccountPrompt));
  QM_RETURN_IF_ERROR(readObject(j, "sync", &obj));
  if (obj) {
    fileSync s;
    QM_RETURN_IF_ERROR(ReadInt(*obj, "version", &s.version));
    const Json* base = nullptr;
    QM_RETURN_IF_ERROR(readObject(*obj, "base", &base));
    if (base) {
      for (const auto& [id, digest] : base->items()) {
        if (digest.is_null()) s.base[id] = "";
        else if (digest.is_string()) s.base[id] = digest.get<std::string>();
        else return wrongType("base");
      }
    }
    f.sync = std::move(s);
  }
  return f;
}

}  // namespace qm::config
