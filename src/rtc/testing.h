// Seams for tests: another channel label, a peer that goes silent or closes its DTLS alone,
// shorter time-outs, a count of the peer connections still alive.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rtc/api.h"
#include "rtc/peer.h"

namespace qm::rtc::testing {

// An offer like Offer's whose data channel carries another label.
Result<Negotiated> OfferLabelled(const Config& config, std::string_view label);

// From now on the peer's connection sends and delivers nothing but ICE's own STUN.
void Mute(Peer& peer);

// The peer's DTLS sends close_notify and then neither sends nor delivers; SCTP and the
// channel above it are left as they are.
void CloseDtls(Peer& peer);

// Peer connections made in this process whose layers are not freed yet.
int LivePeerConnections();

// Looking up ICE server names from now on calls `resolver` (numeric address or empty) instead
// of getaddrinfo; empty restores it.
void SetResolver(std::function<std::string(const std::string&)> resolver);

// The settings of the API object, which peers made afterwards take.
Settings CurrentSettings();
void SetSettings(const Settings& s);

}  // namespace qm::rtc::testing
