// Settings of one peer connection: the ICE servers to use and whether only relayed routes
// are allowed.
#pragma once

#include <string>
#include <vector>

namespace qm::rtc {

// One STUN or TURN server as the WebRTC stack takes it. Of all the STUN servers configured, the
// first to answer gives the server-reflexive candidates. A "stuns:" URL is accepted but gives
// nothing (STUN over TLS is not spoken); relays over TLS are "turns:". Host names are looked
// up within the gathering limit; one not found by then gives no candidates.
struct ICEServer {
  // "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]".
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
};

struct Config {
  std::vector<ICEServer> ICEServers;
  bool RelayOnly = false;
};

}  // namespace qm::rtc
