#include <argon2.h>
#include <sodium.h>

#include "base/utf8.h"
#include "vault/vault.h"

namespace qm::vault {

namespace {

constexpr uint32_t kPasses = 3;
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kLanes = 4;

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Unicode white space removed from both ends.
std::string_view trimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Utf8Decode(s, i);
    bool space = !(r == kRuneError && n == 1) && isSpace(r);
    if (!space) {
      if (start == std::string_view::npos) start = i;
      end = i + n;
    }
    i += n;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start, end - start);
}

}  // namespace

Result<Key> DeriveKey(std::string_view email, std::string_view password) {
  std::string normal = Utf8ToLower(trimSpace(email));
  std::array<uint8_t, crypto_hash_sha256_BYTES> salt;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(kSalt.data()), kSalt.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(normal.data()), normal.size());
  crypto_hash_sha256_final(&st, salt.data());

  Key key{};
  int rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return Error::New(std::string("vault: cannot derive the key: ") + argon2_error_message(rc));
  return key;
}

}  // namespace qm::vault
