// Sealing of the handshake's inner records: the NaCl box precomputation of a peer's public key
// and one's own private key gives the shared key; each record is a NaCl secretbox under it
// with a fresh 24-byte nonce, carried as standard base64 of nonce followed by the box.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"
#include "identity/identity.h"
#include "rendezvous/records.h"

namespace qm::rendezvous {

using SharedKey = std::array<uint8_t, 32>;

// X25519 followed by HSalsa20; fails for a peer key of low order (no shared secret).
Result<SharedKey> Precompute(const identity::Key& peerPublic, const identity::Key& ownPrivate);

std::string Seal(const SharedKey& k, std::string_view plaintext);
// "rendezvous: malformed sealed message" for text that is not base64 or is shorter than a
// nonce and an authenticator; "rendezvous: sealed message does not open" for a box that does
// not authenticate.
Result<std::string> Open(const SharedKey& k, std::string_view sealed);

std::string SealInner(const SharedKey& k, const Inner& in);
Result<Inner> OpenInner(const SharedKey& k, std::string_view sealed);

// A one-time key pair from the cryptographic random source.
identity::Identity NewKeyPair();

}  // namespace qm::rendezvous
