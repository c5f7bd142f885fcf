// The records of the rendezvous handshake: `Wire`, the outer record of every message on the
// host's topics, and `Inner`, the record that only ever travels sealed. Both are JSON objects
// whose fields are written in this order, empty ones left out except where noted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "identity/identity.h"

namespace qm::rendezvous {

struct Wire {
  std::string T;    // "t": "hello", "key" or "sealed" (always written)
  std::string SID;  // "sid": the handshake identifier
  std::string K;    // "k": an X25519 public key in standard base64
  std::string C;    // "c": the host's challenge
  std::string D;    // "d": a sealed Inner record
};

struct Inner {
  std::string T;         // "t": "offer", "answer" or "reject" (always written)
  std::string SID;       // "sid" (always written)
  std::string To;        // "to": the raw ID the viewer dialled
  std::string C;         // "c": the challenge the host sent
  std::string Name;      // "name": the viewer's device name
  std::string Password;  // "pw"
  std::string SDP;       // "sdp": the complete offer or answer
  std::string Reason;    // "reason": why the host refused
};

std::string EncodeWire(const Wire& w);
// Fails on anything but a JSON object whose known fields are texts (unknown fields are ignored).
Result<Wire> DecodeWire(std::string_view text);

std::string EncodeInner(const Inner& in);
Result<Inner> DecodeInner(std::string_view text);

// A key field: accepted only as standard base64 of exactly 32 bytes.
std::optional<identity::Key> ParseKey(std::string_view text);
std::string EncodeKey(const identity::Key& key);

}  // namespace qm::rendezvous
