// Asks several STUN servers at once for a binding (RFC 8489) and tells which answered first
// with success. libnice gathers server-reflexive candidates from one server only: this picks
// the one to give it, so a server that is down costs nothing while another one answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"

namespace qm::rtc {

struct StunServer {
  std::string ip;  // numeric, IPv4 or IPv6
  uint16_t port = 0;
};

// The index of the first server whose success response arrived before `ctx` ended, or -1.
// Requests are sent again after 250 ms and then at doubling intervals while none has answered.
int FirstToAnswer(const std::vector<StunServer>& servers, const Context& ctx);

}  // namespace qm::rtc
