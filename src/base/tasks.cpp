#include "base/tasks.h"

#include <exception>

namespace qm {

bool Tasks::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(m_);
  reapLocked();
  std::shared_ptr<Entry> e;
  try {
    e = std::make_shared<Entry>();
    // The thread keeps its entry alive, so a task that outlives a self-wait stays sound.
    e->thread = std::thread([e, fn = std::move(fn)] {
      fn();
      e->done.store(true, std::memory_order_release);
    });
  } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for its state
    return false;
  }
  entries_.push_back(std::move(e));
  return true;
}

void Tasks::reapLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Tasks::Wait() {
  for (;;) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard<std::mutex> lk(m_);
      if (entries_.empty()) return;
      e = std::move(entries_.front());
      entries_.pop_front();
    }
    if (e->thread.joinable()) {
      if (e->thread.get_id() == std::this_thread::get_id()) e->thread.detach();  // a task waiting on its own group
      else e->thread.join();
    }
  }
}

size_t Tasks::Running() const {
  std::lock_guard<std::mutex> lk(m_);
  size_t n = 0;
  for (auto& e : entries_) n += e->done.load() ? 0 : 1;
  return n;
}

}  // namespace qm
