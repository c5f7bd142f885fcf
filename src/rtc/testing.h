// Seams for tests: another channel label, a peer that goes silent or closes its DTLS alone,
// shorter time-outs, a count of the peer connections still alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/signal.h"
#include "rtc/api.h"
#include "rtc/config.h"
#include "rtc/peer.h"

namespace qm::rtc::testing {

// An offer like Offer's whose data channel carries another label.
Result<Negotiated> OfferLabelled(const Config& config, std::string_view label);

// From now on the peer's connection sends and delivers nothing but ICE's own STUN.
void Mute(Peer& peer);

// The peer's DTLS sends close_notify and then neither sends nor delivers; SCTP and the
// channel above it are left as they are.
void CloseDtls(Peer& peer);

// When the peer last heard anything of its remote peer but ICE's own STUN.
SteadyClock::time_point LastHeard(const Peer& peer);

// Peer connections made in this process whose layers are not freed yet.
int LivePeerConnections();

// Looking up ICE server names from now on calls `resolver` (numeric address or empty) instead
// of getaddrinfo; empty restores it.
void SetResolver(std::function<std::string(const std::string&)> resolver);

// How long SCTP's timer thread goes on ticking after the last association went, before it
// sleeps until a packet comes (a minute unless a test shortens it).
void SetTimerLinger(std::chrono::milliseconds linger);

// Whether SCTP packets get their checksums from this program's code rather than the stack's;
// the checksum field's value for `packet` as this program computes it.
bool OwnChecksum();
uint32_t Checksum(const uint8_t* packet, size_t len);

// The settings of the API object, which peers made afterwards take.
Settings CurrentSettings();
void SetSettings(const Settings& s);

// While it lives, peers gather for as long as `gatherLimit` and the lookup of the STUN
// server's name (Server) hangs until it goes, so a peer being made stays in its gathering for
// as long as the test likes. Going, it ends the lookups and puts the resolver and the settings
// back.
class HangingLookup {
 public:
  explicit HangingLookup(std::chrono::milliseconds gatherLimit) : saved_(CurrentSettings()) {
    Settings s = saved_;
    s.gatherLimit = gatherLimit;
    SetSettings(s);
    SetResolver([release = release_, asked = asked_](const std::string& name) -> std::string {
      if (name != kName) return "";
      ++*asked;
      release.Wait();
      return "";
    });
  }
  ~HangingLookup() {
    release_.Close();
    SetResolver(nullptr);
    SetSettings(saved_);
  }
  HangingLookup(const HangingLookup&) = delete;
  HangingLookup& operator=(const HangingLookup&) = delete;

  static ICEServer Server() { return {{std::string("stun:") + kName}, "", ""}; }
  // Lookups of the name asked so far (one at a time, however many peers want it).
  int Asked() const { return asked_->load(); }

 private:
  static constexpr const char* kName = "stuck.quillomar.test";
  Settings saved_;
  Signal release_;
  std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace qm::rtc::testing
