// The notice's JSON: the envelope and the manifest inside it. The one place this package reads
// or writes JSON.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "release/release.h"

namespace qm::release {

struct Envelope {
  std::string Signed;  // the manifest's JSON text, exactly as it was signed
  std::string Signature;  // base64 of the Ed25519 signature over Signed
};

// Nothing for anything but an object whose two fields, when there, are texts.
Result<Envelope> decodeEnvelope(std::string_view text);
std::string encodeEnvelope(const Envelope& e);

// Fields in the published order; "notes" left out when empty. A field of the wrong type, a
// time that is not RFC 3339 or anything but an object fails.
Result<Manifest> decodeManifest(std::string_view text);
std::string encodeManifest(const Manifest& m);

}  // namespace qm::release
