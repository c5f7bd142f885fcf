// The parts of admission that need no network: cleaning the viewer's name, comparing
// passwords in constant time, and the lock-out after repeated wrong passwords.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace qm::host {

inline constexpr int kMaxSessions = 4;
inline constexpr int kLockFailures = 5;
inline constexpr auto kLockWindow = std::chrono::minutes(5);
inline constexpr auto kLockFor = std::chrono::minutes(5);
inline constexpr size_t kMaxViewerName = 48;

// Control characters removed, white space trimmed, at most 48 code points; empty becomes
// "Unknown computer".
std::string cleanName(std::string_view name);

// True when `configured` is not empty and `offered` has the same length and bytes; the time
// taken does not depend on where the texts differ.
bool passwordMatches(std::string_view configured, std::string_view offered);

// The lock-out state. Not locked itself: the host guards it with its own lock.
class Lockout {
 public:
  // True while offers are refused as "locked".
  bool locked(TimePoint now) const { return now < lockedUntil_; }
  // A right password clears the failures.
  void succeeded() { failures_.clear(); }
  // Counts a wrong password; true when this one started the lock-out.
  bool failed(TimePoint now);
  TimePoint lockedUntil() const { return lockedUntil_; }

 private:
  std::vector<TimePoint> failures_;
  TimePoint lockedUntil_{};
};

// A local clock time as "9:05PM": hour 1-12 without a leading zero, two-digit minutes, AM or PM.
std::string kitchenTime(WallTime t);

}  // namespace qm::host
