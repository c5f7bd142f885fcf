// PendingTable: the host's hellos waiting for their offer, keyed by handshake identifier.
// Each entry has a fresh challenge, the viewer's one-time key and an expiry 60 s after its
// hello; the table holds at most 256. Safe for concurrent use; its lock is held only for the
// table work.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "identity/identity.h"

namespace qm::rendezvous {

class PendingTable {
 public:
  static constexpr size_t kCapacity = 256;
  static constexpr std::chrono::seconds kLifetime{60};

  struct Entry {
    std::string challenge;  // 32 lower-case hex digits
    identity::Key viewerPub{};
    TimePoint expires{};
    uint64_t serial = 0;  // tells a replaced entry from the one an offer was checked against
  };

  explicit PendingTable(const Clock& clock = SystemClock()) : clock_(clock) {}

  // Purges expired entries, then, when fewer than 256 remain, stores (or replaces) the entry
  // for `sid` and gives its new challenge; nothing when the table is full.
  std::optional<std::string> Add(const std::string& sid, const identity::Key& viewerPub);

  // The entry for `sid` while it has not expired (an expired one stays until the next purge).
  std::optional<Entry> Find(const std::string& sid) const;

  // Removes the entry for `sid` when it is still the one with `serial`; false otherwise, so
  // each hello admits one offer.
  bool Take(const std::string& sid, uint64_t serial);

  size_t Size() const;

 private:
  const Clock& clock_;
  mutable std::mutex m_;
  std::map<std::string, Entry> entries_;
  uint64_t nextSerial_ = 1;
};

}  // namespace qm::rendezvous
