// Which topic names may go to a broker. Brokers close the connection of a client that sends
// a topic MQTT forbids, so one bad name from the network must never reach one.
#pragma once

#include <string_view>

namespace qm::rendezvous {

// A topic name to publish to or subscribe: 1 to 65,535 bytes of well-formed UTF-8 without
// the wildcards "+" and "#", U+0000, control characters (U+0001-U+001F, U+007F-U+009F) or
// non-characters.
bool ValidTopic(std::string_view topic);

}  // namespace qm::rendezvous
