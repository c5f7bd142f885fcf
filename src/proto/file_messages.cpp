#include "proto/file_messages.h"

#include "base/utf8.h"

namespace qm::proto {

namespace {

bool readU32(const Json& j, std::string_view key, uint32_t* out) {
  uint64_t v = *out;
  if (ReadUint(j, key, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool readI64(const Json& j, std::string_view key, int64_t* out) { return !ReadInt(j, key, out); }

template <class T>
Bytes jsonMessage(uint8_t t, const T& v) {
  std::string body = DumpJSON(ToJSON(v));
  Bytes b;
  b.reserve(body.size() + 1);
  b.push_back(t);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

template <class T>
bool parseMessage(Msg m, T* out) {
  if (m.size() <= 1) return false;
  auto j = qm::ParseJSON(AsText(m.subspan(1)));
  if (!j.ok()) return false;
  return FromJSON(*j, out);
}

}  // namespace

OrderedJson ToJSON(const FileOffer& v) {
  OrderedJson j;
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["size"] = v.Size;
  j["batch"] = v.Batch;
  j["count"] = v.Count;
  j["total"] = v.Total;
  if (v.Ask != 0) j["ask"] = v.Ask;
  if (v.Paste) j["paste"] = true;
  if (!v.Abort.empty()) j["abort"] = v.Abort;
  return j;
}

OrderedJson ToJSON(const FileEntry& v) {
  OrderedJson j;
  j["name"] = v.Name;
  j["size"] = v.Size;
  return j;
}

OrderedJson ToJSON(const FileSet& v) {
  OrderedJson j;
  j["set"] = v.Set;
  if (!v.Names.empty()) j["names"] = v.Names;
  j["count"] = v.Count;
  j["total"] = v.Total;
  if (!v.Files.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& f : v.Files) list.push_back(ToJSON(f));
    j["files"] = std::move(list);
  }
  return j;
}

OrderedJson ToJSON(const FileGet& v) {
  OrderedJson j;
  j["ask"] = v.Ask;
  j["set"] = v.Set;
  j["index"] = v.Index;
  return j;
}

bool FromJSON(const Json& j, FileOffer* out) {
  if (!j.is_object()) return false;
  FileOffer v;
  if (!readU32(j, "id", &v.ID) || ReadString(j, "name", &v.Name) || !readI64(j, "size", &v.Size) ||
      !readU32(j, "batch", &v.Batch) || !readI64(j, "count", &v.Count) || !readI64(j, "total", &v.Total) ||
      !readU32(j, "ask", &v.Ask) || ReadBool(j, "paste", &v.Paste) || ReadString(j, "abort", &v.Abort)) {
    return false;
  }
  *out = std::move(v);
  return true;
}

bool FromJSON(const Json& j, FileEntry* out) {
  if (!j.is_object()) return false;
  FileEntry v;
  if (ReadString(j, "name", &v.Name) || !readI64(j, "size", &v.Size)) return false;
  *out = std::move(v);
  return true;
}

bool FromJSON(const Json& j, FileSet* out) {
  if (!j.is_object()) return false;
  FileSet v;
  if (!readU32(j, "set", &v.Set) || !readI64(j, "count", &v.Count) || !readI64(j, "total", &v.Total)) return false;
  if (auto it = j.find("names"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& n : *it) {
      if (!n.is_string()) return false;
      v.Names.push_back(n.get<std::string>());
    }
  }
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& f : *it) {
      FileEntry e;
      if (!FromJSON(f, &e)) return false;
      v.Files.push_back(std::move(e));
    }
  }
  *out = std::move(v);
  return true;
}

bool FromJSON(const Json& j, FileGet* out) {
  if (!j.is_object()) return false;
  FileGet v;
  if (!readU32(j, "ask", &v.Ask) || !readU32(j, "set", &v.Set) || !readI64(j, "index", &v.Index)) return false;
  *out = v;
  return true;
}

Bytes JSON(uint8_t t, const FileOffer& v) { return jsonMessage(t, v); }
Bytes JSON(uint8_t t, const FileSet& v) { return jsonMessage(t, v); }
Bytes JSON(uint8_t t, const FileGet& v) { return jsonMessage(t, v); }
bool ParseJSON(Msg m, FileOffer* out) { return parseMessage(m, out); }
bool ParseJSON(Msg m, FileSet* out) { return parseMessage(m, out); }
bool ParseJSON(Msg m, FileGet* out) { return parseMessage(m, out); }

Bytes FileID(uint8_t kind, uint32_t id, std::string_view text) {
  Bytes b;
  b.reserve(kFileHead + text.size());
  b.push_back(kind);
  PutU32(b, id);
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

bool ParseFileID(Msg m, uint32_t* id, std::string_view* text) {
  if (m.size() < kFileHead) return false;
  *id = GetU32(&m[1]);
  if (text) *text = AsText(m.subspan(kFileHead));
  return true;
}

void PutFileData(uint8_t* buf, uint32_t id) {
  buf[0] = type::FileChunk;
  for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<uint8_t>(id >> (8 * i));
}

Bytes FileAck(uint32_t id, int64_t n) {
  Bytes b;
  b.reserve(13);
  b.push_back(type::FileAck);
  PutU32(b, id);
  PutU64(b, static_cast<uint64_t>(n));
  return b;
}

bool ParseFileAck(Msg m, uint32_t* id, int64_t* n) {
  if (m.size() != 13) return false;
  *id = GetU32(&m[1]);
  *n = static_cast<int64_t>(GetU64(&m[5]));
  return true;
}

Bytes FileCancel(uint8_t side, uint32_t id, std::string_view reason) {
  Bytes b;
  b.reserve(6 + reason.size());
  b.push_back(type::FileCancel);
  b.push_back(side);
  PutU32(b, id);
  b.insert(b.end(), reason.begin(), reason.end());
  return b;
}

bool ParseFileCancel(Msg m, uint8_t* side, uint32_t* id, std::string* reason) {
  if (m.size() < 6) return false;
  std::string_view text = AsText(m.subspan(6));
  if (!Utf8Valid(text)) return false;
  *side = m[1];
  *id = GetU32(&m[2]);
  reason->assign(text);
  return true;
}

}  // namespace qm::proto
