#include "base/worker_pool.h"

#include <algorithm>

namespace qm {

WorkerPool::WorkerPool(int workers) {
  int n = std::max(1, workers);
  for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lk(m_);
    quit_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::loop(int index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    wake_.wait(lk, [&] { return quit_ || batch_ != seen; });
    if (quit_) return;
    seen = batch_;
    const auto* job = job_;
    while (next_ < count_) {
      size_t item = next_++;
      lk.unlock();
      (*job)(index, item);
      lk.lock();
    }
    if (--busy_ == 0) finished_.notify_all();
  }
}

void WorkerPool::Run(size_t count, const std::function<void(int, size_t)>& fn) {
  if (count == 0) return;
  std::lock_guard<std::mutex> one(runMu_);
  std::unique_lock<std::mutex> lk(m_);
  job_ = &fn;
  count_ = count;
  next_ = 0;
  busy_ = static_cast<int>(threads_.size());
  ++batch_;
  wake_.notify_all();
  finished_.wait(lk, [&] { return busy_ == 0; });
  job_ = nullptr;
}

int FrameWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  return std::clamp(n, 1, 8);
}

}  // namespace qm
