#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace qm {

struct Context::State {
  std::mutex m;
  Signal done;
  Error err;
  TimePoint deadline = kNoDeadline;
  std::vector<std::weak_ptr<State>> children;

  void finish(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lk(m);
      if (err) return;
      err = e;
      kids.swap(children);
    }
    done.Close();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->finish(e);
    }
  }
};

namespace {

// One thread that ends contexts whose deadline passed, so Done() closes on time even for
// waiters that only watch the signal.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }

  // False when the timer's thread is not running and cannot be started; the next deadline
  // tries again.
  bool Add(TimePoint when, const std::shared_ptr<Context::State>& s) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (!thread_.joinable()) {
        auto t = StartThread([this] { run(); });
        if (!t.ok()) return false;
        thread_ = std::move(*t);
      }
      queue_.emplace(when, s);
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      if (SteadyClock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      queue_.erase(it);
      if (s) {
        lk.unlock();
        s->finish(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

Context Context::WithCancel() const { return WithDeadline(kNoDeadline); }

Context Context::WithDeadline(TimePoint deadline) const {
  auto child = std::make_shared<State>();
  Error parentErr;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    child->deadline = std::min(deadline, s_->deadline);
    parentErr = s_->err;
    if (!parentErr) {
      // Drop children that are gone so a long-lived parent does not collect them.
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  if (parentErr) {
    child->finish(parentErr);
  } else if (child->deadline != kNoDeadline) {
    if (SteadyClock::now() >= child->deadline) {
      child->finish(ErrDeadlineExceeded);
    } else if (!DeadlineTimer::Get().Add(child->deadline, child)) {
      // Waiters that watch only Done would wait past the deadline for ever: fail it now.
      child->finish(Wrap(ErrNoThread, "base: nothing can watch the deadline"));
    }
  }
  return Context(child);
}

void Context::Cancel() const {
  if (s_ == Background().s_) return;
  s_->finish(ErrCanceled);
}

TimePoint Context::Deadline() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->deadline;
}

const Signal& Context::Done() const { return s_->done; }

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->err) return s_->err;
    if (s_->deadline == kNoDeadline || SteadyClock::now() < s_->deadline) return {};
  }
  // The timer thread may not have run yet; end it here so Err and Done agree.
  s_->finish(ErrDeadlineExceeded);
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->err;
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  if (Done().WaitUntil(After(d))) return Err();
  return {};
}

int WaitAny(const Context& ctx, std::initializer_list<const Waitable*> sources) {
  std::vector<const Waitable*> all(sources);
  all.push_back(&ctx.Done());
  int idx = WaitAny(all, ctx.Deadline());
  if (idx < 0 || idx == static_cast<int>(all.size()) - 1) return -1;
  return idx;
}

}  // namespace qm
