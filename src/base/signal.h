// Signal: a flag that closes once and stays closed (a connection's Done, a context's Done).
// Copies share one state, so a Signal can be handed to other threads by value.
#pragma once

#include <atomic>
#include <memory>

#include "base/wait.h"

namespace qm {

class Signal final : public Waitable {
 public:
  Signal() : s_(std::make_shared<State>()) {}

  // Closes the signal; returns true for the call that closed it, false if it was closed already.
  bool Close();
  bool Closed() const { return s_->closed.load(std::memory_order_acquire); }

  // True when closed before the deadline.
  bool WaitUntil(TimePoint deadline) const { return WaitAny({this}, deadline) == 0; }
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(After(d)); }
  void Wait() const { WaitUntil(kNoDeadline); }

  bool Ready() const override { return Closed(); }
  void Subscribe(const std::shared_ptr<detail::Waker>& w) const override { s_->wakers.Add(w); }
  void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const override { s_->wakers.Remove(w); }

 private:
  struct State {
    std::atomic<bool> closed{false};
    detail::WakerList wakers;
  };
  std::shared_ptr<State> s_;
};

inline bool Signal::Close() {
  bool expected = false;
  if (!s_->closed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return false;
  s_->wakers.FireAll();
  return true;
}

// Waits for `d` unless `stop` closes first; true when the full time passed.
inline bool SleepFor(std::chrono::nanoseconds d, const Signal& stop) { return !stop.WaitFor(d); }

}  // namespace qm
