// Seams for the tests of the answering side.
#pragma once

#include <string_view>

#include "rtc/peer.h"

namespace qm::rtc::testing {

// An offer like Offer's whose data channel carries another label.
Result<Negotiated> OfferLabelled(const Config& config, std::string_view label);

}  // namespace qm::rtc::testing
