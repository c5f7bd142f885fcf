#include "base/wait.h"

#include <algorithm>

namespace qm {

TimePoint After(std::chrono::nanoseconds d) {
  TimePoint now = SteadyClock::now();
  if (d.count() <= 0) return now;
  if (kNoDeadline - now <= d) return kNoDeadline;
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

namespace detail {

void Waker::Fire() {
  {
    std::lock_guard<std::mutex> lk(m_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Waker::WaitUntil(TimePoint deadline) {
  std::unique_lock<std::mutex> lk(m_);
  if (deadline == kNoDeadline) {
    cv_.wait(lk, [&] { return fired_; });
  } else if (!cv_.wait_until(lk, deadline, [&] { return fired_; })) {
    return false;
  }
  fired_ = false;
  return true;
}

void WakerList::Add(const std::shared_ptr<Waker>& w) {
  std::lock_guard<std::mutex> lk(m_);
  list_.push_back(w);
}

void WakerList::Remove(const std::shared_ptr<Waker>& w) {
  std::lock_guard<std::mutex> lk(m_);
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

void WakerList::FireAll() {
  std::vector<std::shared_ptr<Waker>> copy;
  {
    std::lock_guard<std::mutex> lk(m_);
    copy = list_;
  }
  for (auto& w : copy) w->Fire();
}

}  // namespace detail

int WaitAny(const std::vector<const Waitable*>& sources, TimePoint deadline) {
  auto firstReady = [&]() -> int {
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i] && sources[i]->Ready()) return static_cast<int>(i);
    }
    return -1;
  };
  int idx = firstReady();
  if (idx >= 0) return idx;
  if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return -1;
  auto waker = std::make_shared<detail::Waker>();
  for (auto* s : sources) {
    if (s) s->Subscribe(waker);
  }
  // Subscribed before the second look, so a source that turns ready in between still wakes us.
  for (;;) {
    idx = firstReady();
    if (idx >= 0) break;
    if (!waker->WaitUntil(deadline)) {
      idx = firstReady();
      break;
    }
  }
  for (auto* s : sources) {
    if (s) s->Unsubscribe(waker);
  }
  return idx;
}

}  // namespace qm
