#include "base/tasks.h"

#include <new>

#include "base/thread.h"

namespace qm {

bool Tasks::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(m_);
  reapLocked();
  bool listed = false;
  try {
    // Listed before it starts, so that a running thread is always one that Wait joins.
    entries_.push_back(std::make_shared<Entry>());
    listed = true;
    std::shared_ptr<Entry> e = entries_.back();
    // The thread keeps its entry alive, so a task that outlives a self-wait stays sound.
    auto t = StartThread([e, fn = std::move(fn)] {
      fn();
      e->done.store(true, std::memory_order_release);
    });
    if (t.ok()) {
      e->thread = std::move(*t);
      return true;
    }
  } catch (const std::bad_alloc&) {  // the entry, or the closure's state
  }
  if (listed) entries_.pop_back();
  return false;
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
