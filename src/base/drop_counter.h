// DropCounter: counts what was dropped and says when to tell, so that a flood logs a few lines
// instead of one per message: the first drop at once, then at most once per interval with the
// number dropped since the last report.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/wait.h"

namespace qm {

class DropCounter {
 public:
  explicit DropCounter(std::chrono::nanoseconds every) : every_(every) {}

  // Counts one drop at `now`; gives how many to report now (this one included), or 0 while the
  // report waits for the interval to pass.
  uint64_t Drop(TimePoint now = SteadyClock::now()) {
    std::lock_guard<std::mutex> lk(m_);
    ++unreported_;
    if (reported_ && now - last_ < every_) return 0;
    reported_ = true;
    last_ = now;
    uint64_t n = unreported_;
    unreported_ = 0;
    return n;
  }

 private:
  const std::chrono::nanoseconds every_;
  std::mutex m_;
  bool reported_ = false;
  TimePoint last_{};
  uint64_t unreported_ = 0;
};

}  // namespace qm
