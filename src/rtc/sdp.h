// The session description of one data-channel section: what ICE, DTLS and SCTP need from
// the other peer, written and parsed as SDP text. The parser reads outside data: anything
// malformed is an error, and what a data channel does not need is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace qm::rtc {

// The DTLS role an endpoint offers or takes (a=setup).
enum class Setup { ActPass, Active, Passive };

struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport = "udp";  // lower case
  uint32_t priority = 0;
  std::string address;            // an IP literal, or a name the parser kept as it was
  uint16_t port = 0;
  std::string type;               // host, srflx, prflx, relay
  std::string relAddress;         // raddr, may be empty
  uint16_t relPort = 0;
};

// The most candidates one description holds: the reader refuses more (the session part and the
// section together), the writer writes no more.
inline constexpr size_t kMaxCandidates = 256;

// "candidate:..." without the "a=" (the form of an SDP attribute value).
std::string FormatCandidate(const Candidate& c);
Result<Candidate> ParseCandidate(std::string_view value);

struct Fingerprint {
  std::string algorithm;  // lower case: sha-1, sha-224, sha-256, sha-384, sha-512
  Bytes digest;
};
std::string FormatFingerprint(const Fingerprint& f);  // "sha-256 AB:CD:..."

struct SessionDescription {
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  Fingerprint fingerprint;
  Setup setup = Setup::ActPass;
  std::string mid = "0";
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;  // 0: no limit
  std::vector<Candidate> candidates;
};

// The complete description (session part and one application section).
std::string WriteSDP(const SessionDescription& d);

// Reads the first data-channel section of `text`. `isOffer` picks the default for a missing
// a=setup (actpass in an offer, active in an answer).
Result<SessionDescription> ParseSDP(std::string_view text, bool isOffer);

}  // namespace qm::rtc
