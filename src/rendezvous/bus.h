// Bus: the publish/subscribe client over every configured MQTT broker at once, so that two
// computers meet as long as they share at least one working broker. One client per broker URL
// connects and reconnects in the background; a message that arrives through several brokers
// is handled once, on one of a few delivery threads (see kMaxPayload for the size limit).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace qm::rendezvous {

// The largest payload the bus sends or hands to a handler; larger ones are dropped on arrival
// before they are copied. The largest record, a sealed offer, stays well under it even with
// the most candidates an SDP may hold (256 long IPv6 lines: 47 KiB sealed); real ones take a few KiB.
inline constexpr size_t kMaxPayload = 64 * 1024;

// "cannot reach the rendezvous service — check your internet connection": publishing with no
// broker connected, or waiting for one in vain.
extern const Error ErrUnreachable;

struct BusOptions {
  // PEM file of the certificates trusted for tls://, ssl://, mqtts:// and wss:// brokers.
  // Empty: the system's trust store. Server certificates and host names are always checked.
  std::string TrustStore;
};

class Bus {
 public:
  using MessageHandler = std::function<void(Bytes payload)>;

  ~Bus();  // closes
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Sets (or, with an empty function, clears) the callback run after a client connects or
  // loses its connection. It runs on the client's task, without any of the bus's locks.
  void OnChange(std::function<void()> fn);

  // How many clients have an open connection right now.
  int Connected() const;

  // Waits until at least one client is connected; ErrUnreachable when `ctx` ends first.
  Error WaitConnected(const Context& ctx) const;

  // Registers `handler` for `topic` (replacing any earlier one) and subscribes it on every
  // connected broker, waiting up to 5 s for the first acknowledgement; brokers that connect
  // later subscribe it then. The returned function undoes it (a no-op once the bus is gone).
  // A topic that no broker would take (see ValidTopic) is not subscribed at all.
  std::function<void()> Subscribe(const std::string& topic, MessageHandler handler);

  // Sends to every connected broker at QoS 1, not retained, without waiting for the brokers.
  // A topic that no broker would take fails with "rendezvous: invalid topic %q", and a payload
  // over kMaxPayload with "rendezvous: a message of %d bytes is larger than %d bytes", unsent.
  Error Publish(const std::string& topic, std::span<const uint8_t> payload);

  // Disconnects everything and joins every task of the bus; harmless when repeated.
  void Close();

  struct Impl;

 private:
  explicit Bus(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend std::unique_ptr<Bus> NewBus(std::vector<std::string>, Logf, BusOptions);

  std::shared_ptr<Impl> impl_;
};

// Builds and starts a client for every broker URL (tcp://, mqtt://, ssl://, tls://, mqtts://,
// ws://, wss://). Never fails and never waits.
std::unique_ptr<Bus> NewBus(std::vector<std::string> brokers, Logf logf = {}, BusOptions opts = {});

namespace testing {
// Broker requests of every bus whose completion record is still held.
int LiveCompletions();
}  // namespace testing

}  // namespace qm::rendezvous
