#include "rendezvous/seal.h"

#include <sodium.h>

#include "base/bytes.h"
#include "rendezvous/random.h"

namespace qm::rendezvous {

Result<SharedKey> Precompute(const identity::Key& peerPublic, const identity::Key& ownPrivate) {
  InitSodium();
  SharedKey k;
  if (crypto_box_beforenm(k.data(), peerPublic.data(), ownPrivate.data()) != 0) {
    return Error::New("rendezvous: key agreement failed");
  }
  return k;
}

std::string Seal(const SharedKey& k, std::string_view plaintext) {
  InitSodium();
  Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), out.data(),
                        k.data());
  return Base64Encode(out);
}

Result<std::string> Open(const SharedKey& k, std::string_view sealed) {
  InitSodium();
  auto raw = Base64Decode(sealed);
  constexpr size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (!raw.ok() || raw->size() < overhead) return Error::New("rendezvous: malformed sealed message");
  std::string plain(raw->size() - overhead, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 raw->data() + crypto_secretbox_NONCEBYTES, raw->size() - crypto_secretbox_NONCEBYTES,
                                 raw->data(), k.data()) != 0) {
    return Error::New("rendezvous: sealed message does not open");
  }
  return plain;
}

std::string SealInner(const SharedKey& k, const Inner& in) { return Seal(k, EncodeInner(in)); }

Result<Inner> OpenInner(const SharedKey& k, std::string_view sealed) {
  QM_ASSIGN_OR_RETURN(std::string plain, Open(k, sealed));
  return DecodeInner(plain);
}

identity::Identity NewKeyPair() {
  InitSodium();
  identity::Identity kp;
  crypto_box_keypair(kp.Public.data(), kp.Private.data());
  return kp;
}

}  // namespace qm::rendezvous
