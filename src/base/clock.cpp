#include "base/clock.h"

namespace qm {

namespace {
class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return SteadyClock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock c;
  return c;
}

FakeClock::FakeClock()
    : steady_(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::hours(1000)).count()),
      wall_(std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(1767225600)).count()) {}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  steady_ += std::chrono::duration_cast<SteadyClock::duration>(d).count();
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
}

}  // namespace qm
