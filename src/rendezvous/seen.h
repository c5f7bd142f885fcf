// SeenTable: the keys of recently handled messages, so that a message that arrives through
// several brokers is handled once. Not locked: its owner guards it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <set>
#include <span>
#include <string_view>

#include "base/wait.h"

namespace qm::rendezvous {

using MessageKey = std::array<uint8_t, 32>;

// SHA-256 over the topic, one zero byte and the payload.
MessageKey KeyOf(std::string_view topic, std::span<const uint8_t> payload);

class SeenTable {
 public:
  static constexpr size_t kPurgeAbove = 512;
  static constexpr std::chrono::seconds kMaxAge{120};

  // True the first time `key` is offered: it is then recorded with `now`. Past 512 entries
  // every entry older than 120 s is forgotten. `now` must not go back.
  bool FirstSight(const MessageKey& key, TimePoint now);
  // Takes back a sighting whose message was dropped unhandled, so a copy can still be handled.
  void Forget(const MessageKey& key);
  size_t Size() const { return keys_.size(); }

 private:
  // The keys for lookup, and the same keys in the order they were first seen, so that a purge
  // under a flood touches only what it removes.
  std::set<MessageKey> keys_;
  std::deque<std::pair<TimePoint, MessageKey>> byAge_;
};

}  // namespace qm::rendezvous
