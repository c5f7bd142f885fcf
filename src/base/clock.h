// Clock: the source of time for rules that depend on it (lock-outs, pacing, idle detection),
// so tests can move time instead of waiting for it.
#pragma once

#include <atomic>
#include <chrono>

#include "base/wait.h"

namespace qm {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;      // monotonic, for intervals
  virtual WallTime WallNow() const = 0;   // calendar time, for what people read
};

// The real clocks.
const Clock& SystemClock();

// A clock that moves only when told; starts at an arbitrary fixed point.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override { return TimePoint(SteadyClock::duration(steady_.load())); }
  WallTime WallNow() const override { return WallTime(std::chrono::system_clock::duration(wall_.load())); }
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<SteadyClock::rep> steady_;
  std::atomic<std::chrono::system_clock::rep> wall_;
};

}  // namespace qm
