// TokenBucket: a rate limiter that allows bursts. It holds at most `burst` tokens, gains `rate`
// tokens per second and starts full; each allowed event takes one. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace qm {

class TokenBucket {
 public:
  TokenBucket(int64_t ratePerSecond, int64_t burst, const Clock& clock = SystemClock());

  // Takes a token when one is there; false (and nothing taken) otherwise.
  bool Allow();

 private:
  // Tokens are counted in billionths, so a refill over any number of nanoseconds is exact.
  static constexpr int64_t kUnit = 1'000'000'000;

  const Clock& clock_;
  const int64_t rate_;
  const int64_t capacity_;  // burst * kUnit
  std::mutex m_;
  int64_t tokens_;
  TimePoint last_;
};

}  // namespace qm
