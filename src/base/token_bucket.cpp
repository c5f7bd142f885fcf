#include "base/token_bucket.h"

#include <algorithm>

namespace qm {

TokenBucket::TokenBucket(int64_t ratePerSecond, int64_t burst, const Clock& clock)
    : clock_(clock),
      rate_(std::max<int64_t>(ratePerSecond, 0)),
      capacity_(std::max<int64_t>(burst, 0) * kUnit),
      tokens_(capacity_),
      last_(clock.Now()) {}

bool TokenBucket::Allow() {
  std::lock_guard<std::mutex> lk(m_);
  TimePoint now = clock_.Now();
  if (now > last_ && rate_ > 0) {
    int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // Past the time to fill an empty bucket nothing more can be gained; capping first also
    // keeps the product below overflow.
    int64_t fill = (capacity_ + rate_ - 1) / rate_;
    tokens_ = std::min(capacity_, tokens_ + std::min(elapsed, fill) * rate_);
  }
  last_ = std::max(last_, now);
  if (tokens_ < kUnit) return false;
  tokens_ -= kUnit;
  return true;
}

}  // namespace qm
