#include "vault/contents.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qm::vault {

std::string encodeContents(const std::vector<Entry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const Entry& e : entries) {
    OrderedJson j;
    j["id"] = e.ID;
    if (!e.Name.empty()) j["name"] = e.Name;
    if (!e.Password.empty()) j["password"] = e.Password;
    if (e.Modified != 0) j["modified"] = e.Modified;
    list.push_back(std::move(j));
  }
  OrderedJson doc;
  doc["computers"] = std::move(list);
  return DumpJSON(doc);
}

std::optional<std::vector<Entry>> decodeContents(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;
  std::vector<Entry> out;
  auto it = doc.find("computers");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const Json& j : *it) {
    if (!j.is_object()) return std::nullopt;
    Entry e;
    if (ReadString(j, "id", &e.ID) || ReadString(j, "name", &e.Name) || ReadString(j, "password", &e.Password) ||
        ReadInt(j, "modified", &e.Modified)) {
      return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qm::vault
