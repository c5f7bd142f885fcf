// The URL forms of STUN and TURN servers (RFC 7064, RFC 7065).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::rtc {

struct IceURL {
  enum class Kind { Stun, Turn };
  enum class Transport { UDP, TCP, TLS };
  Kind kind = Kind::Stun;
  Transport transport = Transport::UDP;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
};

// "stun:host[:port]", "stuns:host[:port]", "turn:host[:port][?transport=udp|tcp]",
// "turns:host[:port][?transport=tcp]". Default ports 3478, and 5349 for the TLS forms.
Result<IceURL> ParseIceURL(std::string_view url);

}  // namespace qm::rtc
