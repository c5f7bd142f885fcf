// SeenTable: the keys of recently handled messages, so that a message that arrives through
// several brokers is handled once. Not locked: its owner guards it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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
  // every entry older than 120 s is forgotten.
  bool FirstSight(const MessageKey& key, TimePoint now);
  size_t Size() const { return seen_.size(); }

 private:
  std::map<MessageKey, TimePoint> seen_;
};

}  // namespace qm::rendezvous
