// The release key and the check of a notice's signature.
#include <sodium.h>

#include "base/buildinfo.h"
#include "release/release.h"
#include "release/wire.h"

namespace qm::release {

const Error ErrNotPublished = Error::New("release: no version has been published yet");
const Error ErrNotSigned = Error::New("release: the release notice is not signed by Quillomar");
const Error ErrNotValid = Error::New("release: the release notice is not valid");
const Error ErrMismatch = Error::New("release: the download does not match the release that was announced");

namespace {

const Error ErrNoKey = Error::New("release: no key to check release notices with");
const Error ErrNotAKey = Error::New("release: not a public key");

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

}  // namespace

Result<Bytes> ParsePublicKey(std::string_view text) {
  text = trim(text);
  if (text.empty()) return Bytes{};
  auto key = Base64Decode(text);
  if (!key.ok() || key->size() != crypto_sign_PUBLICKEYBYTES) return ErrNotAKey;
  return key;
}

Result<Bytes> PublicKey() { return ParsePublicKey(build::kReleaseKey); }

Result<Manifest> Verify(std::span<const uint8_t> key, std::string_view notice) {
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return ErrNoKey;
  auto env = decodeEnvelope(notice);
  if (!env.ok() || env->Signed.empty()) return ErrNotValid;
  if (!sodiumReady()) return Error::New("release: the cryptography library cannot be set up");
  auto sig = Base64Decode(env->Signature);
  if (!sig.ok() || sig->size() != crypto_sign_BYTES) return ErrNotSigned;
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const uint8_t*>(env->Signed.data()),
                                  env->Signed.size(), key.data()) != 0) {
    return ErrNotSigned;
  }
  auto m = decodeManifest(env->Signed);
  if (!m.ok()) return ErrNotValid;
  if (Error e = check(*m)) return e;
  return m;
}

}  // namespace qm::release
