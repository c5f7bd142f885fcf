// The manifest's fields: their checks, and the JSON they travel in.
#include "base/format.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "release/release.h"
#include "release/wire.h"

namespace qm::release {

namespace {

constexpr std::string_view kInstallerPrefix = "Quillomar-";

bool nameChar(char c) { return c == '.' || c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool lowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool IsInstallerName(std::string_view file) {
  if (file.size() < kInstallerPrefix.size() + kExecutableSuffix.size() + 1) return false;
  if (!file.starts_with(kInstallerPrefix) || !file.ends_with(kExecutableSuffix)) return false;
  std::string_view name = file.substr(kInstallerPrefix.size(), file.size() - kInstallerPrefix.size() - kExecutableSuffix.size());
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name) {
    if (!nameChar(c)) return false;
  }
  return file.find("..") == std::string_view::npos;
}

Error check(const Manifest& m) {
  if (!IsVersion(m.Version)) return Error::New(Format("release: %q is not a version number", m.Version));
  if (!IsInstallerName(m.File)) return Error::New(Format("release: %q is not an installer's file name", m.File));
  if (m.Size <= 0 || !lowerHex(m.SHA256, 64)) return Error::New("release: the installer's size or hash is missing");
  return {};
}

Result<Envelope> decodeEnvelope(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j.ok() || !j->is_object()) return ErrNotValid;
  Envelope e;
  if (ReadString(*j, "signed", &e.Signed) || ReadString(*j, "signature", &e.Signature)) return ErrNotValid;
  return e;
}

std::string encodeEnvelope(const Envelope& e) {
  OrderedJson j;
  j["signed"] = e.Signed;
  j["signature"] = e.Signature;
  return DumpJSON(j);
}

Result<Manifest> decodeManifest(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j.ok() || !j->is_object()) return ErrNotValid;
  Manifest m;
  std::string released;
  bool hasReleased = false;
  if (ReadString(*j, "version", &m.Version) || ReadString(*j, "file", &m.File) || ReadInt(*j, "size", &m.Size) ||
      ReadString(*j, "sha256", &m.SHA256) || ReadString(*j, "released", &released, &hasReleased) ||
      ReadString(*j, "notes", &m.Notes)) {
    return ErrNotValid;
  }
  if (hasReleased) {
    auto t = ParseRFC3339(released);
    if (!t) return ErrNotValid;
    m.Released = *t;
  }
  return m;
}

std::string encodeManifest(const Manifest& m) {
  OrderedJson j;
  j["version"] = m.Version;
  j["file"] = m.File;
  j["size"] = m.Size;
  j["sha256"] = m.SHA256;
  j["released"] = FormatRFC3339(m.Released);
  if (!m.Notes.empty()) j["notes"] = m.Notes;
  return DumpJSON(j);
}

}  // namespace qm::release
