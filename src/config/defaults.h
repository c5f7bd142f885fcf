// The stored broker and ICE lists of earlier versions, which mean "the defaults" when found in
// a file.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace qm::config {

// Exactly the three legacy brokers in their order.
bool legacyBrokers(const std::vector<std::string>& list);
// Exactly one entry, without user name or credential, holding the two legacy STUN URLs in order.
bool legacyICEServers(const std::vector<ICEServer>& list);

}  // namespace qm::config
