#include <sodium.h>

#include <cstring>

#include "vault/contents.h"
#include "vault/vault.h"

namespace qm::vault {

const Error ErrUnreadable = Error::New("vault: the saved computers kept with the account cannot be read with this key");

namespace {

bool sodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

static_assert(crypto_secretbox_NONCEBYTES == kNonceSize && crypto_secretbox_MACBYTES == kBoxOverhead);
constexpr size_t kHead = 4 + kNonceSize;

}  // namespace

Result<Bytes> Seal(const std::vector<Entry>& entries, const Key& key) {
  if (!sodiumReady()) return Error::New("vault: the random source is not available");
  std::string text = encodeContents(entries);
  text.append((kPadTo - text.size() % kPadTo) % kPadTo, ' ');

  Bytes blob(kHead + kBoxOverhead + text.size());
  std::memcpy(blob.data(), kMagic.data(), kMagic.size());
  randombytes_buf(blob.data() + 4, kNonceSize);
  crypto_secretbox_easy(blob.data() + kHead, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                        blob.data() + 4, key.data());
  return blob;
}

Result<std::vector<Entry>> Open(std::span<const uint8_t> blob, const Key& key) {
  if (!sodiumReady() || blob.size() < kHead + kBoxOverhead) return ErrUnreadable;
  if (std::memcmp(blob.data(), kMagic.data(), kMagic.size()) != 0) return ErrUnreadable;
  std::string text(blob.size() - kHead - kBoxOverhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(text.data()), blob.data() + kHead, blob.size() - kHead,
                                 blob.data() + 4, key.data()) != 0) {
    return ErrUnreadable;
  }
  auto entries = decodeContents(text);
  if (!entries) return ErrUnreadable;
  return std::move(*entries);
}

}  // namespace qm::vault
