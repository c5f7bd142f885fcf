// The rendezvous handshake: a viewer that knows a host's device ID and access password finds
// the host over the bus, proves the password inside records sealed between the host's device
// key and a one-time key of the viewer, and trades one WebRTC offer for the host's answer.
// The viewer accepts only a host whose public key yields the ID it dialled.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "identity/identity.h"
#include "rendezvous/bus.h"

namespace qm::rendezvous {

// "quillomar/v1/<ID>/in": where every viewer publishes and the host listens.
std::string InboundTopic(std::string_view id);
// "quillomar/v1/<ID>/out/<sid>": the replies of one attempt.
std::string ReplyTopic(std::string_view id, std::string_view sid);

// What a viewer asks of a host.
struct Offer {
  std::string ViewerName;
  std::string Password;
  std::string SDP;
};

// The host's decision on an authenticated offer: the answer SDP, or an error (one carrying a
// RejectError for a refusal).
using Handler = std::function<Result<std::string>(const Offer&)>;

// A host's refusal. Reasons: "busy", "locked", "disabled", "bad_password", "error".
struct RejectError {
  std::string Reason;
  // The sentence the viewer shows for Reason (any unknown reason reads as "error").
  std::string Text() const;
};

// An Error carrying RejectError{reason}, with its Text as the message.
Error Reject(std::string reason);

// "no answer — check the ID, and that the app is running there with remote access turned on"
extern const Error ErrNoAnswer;
// "that computer stopped responding during the handshake"
extern const Error ErrStoppedResponding;

// The host side: subscribes the inbound topic of `id` and serves hellos and sealed offers,
// calling `handler` (on the bus's delivery task) for every authenticated offer, until the
// returned function is called. `clock` drives the pending hellos' expiry and the hello rate.
std::function<void()> Listen(Bus& bus, const identity::Identity& id, Handler handler,
                             const Clock& clock = SystemClock());

// What Listen does with each payload that arrives on the inbound topic, without a bus: the
// returned function serves one payload, sending replies through `publish` (topic, payload).
using Publish = std::function<Error(const std::string& topic, std::span<const uint8_t> payload)>;
std::function<void(const Bytes& payload)> Inbound(const identity::Identity& id, Handler handler, Publish publish,
                                                  const Clock& clock = SystemClock());

// The viewer side, once: the host's answer SDP, or ErrUnreachable, ErrNoAnswer,
// ErrStoppedResponding, a RejectError, or the context's own error.
Result<std::string> Call(const Context& ctx, Bus& bus, std::string_view hostID, std::string_view viewerName,
                         std::string_view password, std::string_view offerSDP);

// The viewer's waits; Call uses these values, tests shorten them.
struct CallTimes {
  std::chrono::nanoseconds bus = std::chrono::seconds(12);           // for a connected broker
  std::chrono::nanoseconds hello = std::chrono::milliseconds(2500);  // for the key, per hello
  int helloAttempts = 4;
  std::chrono::nanoseconds answer = std::chrono::seconds(25);        // for the sealed answer
};
Result<std::string> CallWithTimes(const CallTimes& times, const Context& ctx, Bus& bus, std::string_view hostID,
                                  std::string_view viewerName, std::string_view password, std::string_view offerSDP);

}  // namespace qm::rendezvous
