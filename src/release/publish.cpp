#include "release/publish.h"

#include <sodium.h>

#include <filesystem>

#include "release/wire.h"

namespace qm::release {

namespace {

Error sodiumFailure() {
  if (sodium_init() < 0) return Error::New("release: the cryptography library cannot be set up");
  return {};
}

}  // namespace

Result<KeyPair> KeyPairFromSeed(std::span<const uint8_t> seed) {
  if (Error e = sodiumFailure()) return e;
  if (seed.size() != crypto_sign_SEEDBYTES) return Error::New("release: a signing key is 32 bytes");
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return KeyPair{Base64Encode(pk), Bytes(seed.begin(), seed.end())};
}

Result<KeyPair> NewKeyPair() {
  if (Error e = sodiumFailure()) return e;
  Bytes seed(crypto_sign_SEEDBYTES);
  randombytes_buf(seed.data(), seed.size());
  return KeyPairFromSeed(seed);
}

Result<Manifest> ManifestFor(const std::string& installer, const std::string& version, WallTime released,
                             const std::string& notes) {
  Manifest m;
  m.Version = version;
  m.File = std::filesystem::path(installer).filename().string();
  m.Released = released;
  m.Notes = notes;
  // CheckFile's hash, taken over the whole file with a size it cannot reach.
  std::error_code ec;
  auto size = std::filesystem::file_size(installer, ec);
  if (ec) return Error::New("release: cannot read " + installer + ": " + ec.message());
  m.Size = static_cast<int64_t>(size);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  FILE* f = std::fopen(installer.c_str(), "rb");
  if (!f) return Error::New("release: cannot read " + installer);
  std::vector<uint8_t> buf(kPiece);
  size_t n;
  int64_t total = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    crypto_hash_sha256_update(&st, buf.data(), n);
    total += static_cast<int64_t>(n);
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad || total != m.Size) return Error::New("release: cannot read " + installer);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  for (uint8_t b : digest) {
    m.SHA256 += "0123456789abcdef"[b >> 4];
    m.SHA256 += "0123456789abcdef"[b & 15];
  }
  return m;
}

Result<std::string> SignText(std::span<const uint8_t> seed, std::string_view text) {
  if (Error e = sodiumFailure()) return e;
  if (seed.size() != crypto_sign_SEEDBYTES) return Error::New("release: a signing key is 32 bytes");
  uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const uint8_t*>(text.data()), text.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return encodeEnvelope({std::string(text), Base64Encode(sig)});
}

Result<std::string> SignNotice(std::span<const uint8_t> seed, const Manifest& m) {
  if (Error e = check(m)) return e;
  if (m.Size > kMaxInstaller) return Error::New("release: the installer is larger than copies accept (400 MiB)");
  return SignText(seed, encodeManifest(m));
}

}  // namespace qm::release
