#include "identity/identity.h"

#include <sodium.h>

#include <cstdlib>

#include "base/utf8.h"

namespace qm::identity {

namespace {

void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no random source or crypto: nothing in the program can work
}

}  // namespace

std::string Identity::ID() const { return IDFromPublic(Public); }

Result<Identity> Generate() {
  initSodium();
  Key priv;
  randombytes_buf(priv.data(), priv.size());
  return FromPrivate(priv);
}

Result<Identity> FromPrivate(std::span<const uint8_t> priv) {
  if (priv.size() != 32) return Error::New("identity: private key must be 32 bytes");
  initSodium();
  Identity id;
  std::copy(priv.begin(), priv.end(), id.Private.begin());
  if (crypto_scalarmult_base(id.Public.data(), id.Private.data()) != 0) {
    return Error::New("identity: X25519 computation failed");
  }
  return id;
}

std::string IDFromPublic(std::span<const uint8_t> pub) {
  initSodium();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kIDContext.data()), kIDContext.size());
  crypto_hash_sha256_update(&st, pub.data(), pub.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);

  std::string id;
  id.reserve(kIDLength);
  for (size_t i = 0; i < kIDLength; ++i) {
    size_t bit = i * 5;
    // Five bits starting at `bit`, most significant first; they may straddle two bytes.
    unsigned v = (static_cast<unsigned>(digest[bit / 8]) << 8) | digest[bit / 8 + 1];
    v = (v >> (11 - bit % 8)) & 31;
    id += kIDAlphabet[v];
  }
  return id;
}

std::string FormatID(std::string_view id) {
  std::string out;
  out.reserve(id.size() + id.size() / 5);
  size_t i = 0;
  while (i < id.size()) {
    size_t n = Utf8Decode(id, i).second;
    if (i > 0 && i % 5 == 0) out += '-';
    out.append(id.substr(i, n));
    i += n;
  }
  return out;
}

Result<std::string> NormalizeID(std::string_view input) {
  std::string upper = Utf8ToUpper(input);
  std::string out;
  for (size_t i = 0; i < upper.size();) {
    auto [r, n] = Utf8Decode(upper, i);
    i += n;
    switch (r) {
      case '\t': case '\n': case '\r': case ' ': case '-':
        continue;
      case 'I': case 'L':
        out += '1';
        continue;
      case 'O':
        out += '0';
        continue;
      default:
        break;
    }
    if (r >= 0x80 || kIDAlphabet.find(static_cast<char>(r)) == std::string_view::npos) {
      return Error::New("the ID contains characters that are not valid");
    }
    out += static_cast<char>(r);
  }
  if (out.size() != kIDLength) return Error::New("the ID should be 20 characters long");
  return out;
}

std::string NewPassword() {
  initSodium();
  std::string pw;
  pw.reserve(kPasswordLength);
  for (size_t i = 0; i < kPasswordLength; ++i) {
    // randombytes_uniform draws without modulo bias.
    pw += kPasswordAlphabet[randombytes_uniform(static_cast<uint32_t>(kPasswordAlphabet.size()))];
  }
  return pw;
}

}  // namespace qm::identity
