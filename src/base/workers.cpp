#include "base/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace qm {

// Shared with the threads, so that a thread left running by a self-close stays sound.
struct Workers::State {
  const size_t maxThreads;
  const size_t capacity;

  std::mutex m;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  size_t busy = 0;  // threads running a job
  bool closed = false;

  State(size_t threads, size_t queue) : maxThreads(std::max<size_t>(threads, 1)), capacity(queue) {}

  static void loop(const std::shared_ptr<State>& s) {
    std::unique_lock<std::mutex> lk(s->m);
    for (;;) {
      s->wake.wait(lk, [&] { return s->closed || !s->jobs.empty(); });
      if (s->closed) return;
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      ++s->busy;
      lk.unlock();
      job();
      job = nullptr;  // what it holds goes before the lock is taken again
      lk.lock();
      --s->busy;
    }
  }

  // Under the lock. False when no thread could be started.
  bool startLocked(const std::shared_ptr<State>& self) {
    try {
      threads.reserve(threads.size() + 1);  // so that a started thread always finds its place
      auto t = StartThread([self] { loop(self); });
      if (!t.ok()) return false;
      threads.push_back(std::move(*t));
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

Workers::Workers(size_t threads, size_t queue) : s_(std::make_shared<State>(threads, queue)) {}

Workers::~Workers() { Close(); }

bool Workers::TryPost(std::function<void()> job) {
  std::function<void()> refused;  // dropped after the lock is released
  {
    std::lock_guard<std::mutex> lk(s_->m);
    if (s_->closed) return false;
    if (s_->jobs.size() + s_->busy >= s_->maxThreads + s_->capacity) return false;
    s_->jobs.push_back(std::move(job));
    // Every thread that is not busy takes one job; start another for a job left over.
    const bool leftOver = s_->jobs.size() > s_->threads.size() - s_->busy;
    if (leftOver && s_->threads.size() < s_->maxThreads && !s_->startLocked(s_) && s_->threads.empty()) {
      // Nothing would ever run it.
      refused = std::move(s_->jobs.back());
      s_->jobs.pop_back();
      return false;
    }
  }
  s_->wake.notify_one();
  return true;
}

void Workers::Close() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(s_->m);
    s_->closed = true;
    dropped.swap(s_->jobs);
    threads.swap(s_->threads);
  }
  s_->wake.notify_all();
  dropped.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // closing from one of its own jobs
    } else {
      t.join();
    }
  }
}

size_t Workers::Threads() const {
  std::lock_guard<std::mutex> lk(s_->m);
  return s_->threads.size();
}

}  // namespace qm
