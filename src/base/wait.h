// Waiting on several sources at once, with a deadline: the building block under Signal,
// Queue and Context. Every source is a Waitable; WaitAny returns the first that is ready.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace qm {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

// The deadline `d` from now, saturating instead of overflowing.
TimePoint After(std::chrono::nanoseconds d);

namespace detail {

// One waiter's wake-up flag; sources fire it when they become ready.
class Waker {
 public:
  void Fire();
  // Waits until fired or the deadline passes; clears the flag. True when fired.
  bool WaitUntil(TimePoint deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// The wakers currently waiting on one source.
class WakerList {
 public:
  void Add(const std::shared_ptr<Waker>& w);
  void Remove(const std::shared_ptr<Waker>& w);
  void FireAll();

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Waker>> list_;
};

}  // namespace detail

class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual bool Ready() const = 0;
  virtual void Subscribe(const std::shared_ptr<detail::Waker>& w) const = 0;
  virtual void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const = 0;
};

// Waits until one of `sources` is ready or `deadline` passes. Returns the index of the first
// ready source (in the order given), or -1 when the deadline passed first. Null entries are skipped.
int WaitAny(const std::vector<const Waitable*>& sources, TimePoint deadline = kNoDeadline);
inline int WaitAny(std::initializer_list<const Waitable*> sources, TimePoint deadline = kNoDeadline) {
  return WaitAny(std::vector<const Waitable*>(sources), deadline);
}

}  // namespace qm
