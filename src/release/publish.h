// The publisher's side of release notices: a key pair, the manifest of an installer file, and
// the signed notice that announces it. Used by the signing tool and by tests; a copy of the
// program itself only verifies.
#pragma once

#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "release/release.h"

namespace qm::release {

struct KeyPair {
  std::string Public;  // standard base64 of the 32-byte public key: the text a build names
  Bytes Seed;          // the 32-byte secret seed that signs
};

Result<KeyPair> NewKeyPair();
// The pair of a given 32-byte seed.
Result<KeyPair> KeyPairFromSeed(std::span<const uint8_t> seed);

// The manifest of the installer at `installer`: its file name, size and SHA-256, with the
// given version, release time and notes. The fields are not checked.
Result<Manifest> ManifestFor(const std::string& installer, const std::string& version, WallTime released,
                             const std::string& notes);

// The notice text of `m`, signed with `seed`; refuses a manifest that copies would refuse.
Result<std::string> SignNotice(std::span<const uint8_t> seed, const Manifest& m);
// A notice whose signed text is `text` as it stands, whatever it holds.
Result<std::string> SignText(std::span<const uint8_t> seed, std::string_view text);

}  // namespace qm::release
