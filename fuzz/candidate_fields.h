// Every field of an ICE candidate, to compare two (the record has no comparison of its own).
#pragma once

#include <tuple>

#include "rtc/sdp.h"

namespace qm::fuzz {

inline auto CandidateFields(const rtc::Candidate& c) {
  return std::tie(c.foundation, c.component, c.transport, c.priority, c.address, c.port, c.type, c.relAddress,
                  c.relPort);
}

}  // namespace qm::fuzz
