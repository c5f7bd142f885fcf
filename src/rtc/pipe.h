// A connected pair of Conns in memory, for testing what runs on a Conn without ICE: the same
// framing, limits, back-pressure (Buffered counts what the other end has not read yet) and
// Done as a real channel. Closing either end ends both at once, as a closed peer connection
// does; what the other end had not read yet is lost.
#pragma once

#include <memory>
#include <utility>

#include "rtc/conn.h"

namespace qm::rtc {

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe();

}  // namespace qm::rtc
