// WorkerPool: a fixed set of threads that split one batch of indexed work at a time. The
// caller blocks until the batch is done, so the work may borrow the caller's data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace qm {

class WorkerPool {
 public:
  // A pool of `workers` threads (at least 1), or an error (wrapping ErrNoThread) when they
  // cannot all be started; the ones that did are ended and joined first.
  static Result<std::unique_ptr<WorkerPool>> New(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int size() const { return static_cast<int>(threads_.size()); }

  // Calls fn(worker, item) for every item in 0..count-1, spread over the workers; `worker` is
  // 0..size()-1 and lets each thread use state of its own. Returns when every item is done.
  void Run(size_t count, const std::function<void(int worker, size_t item)>& fn);

 private:
  WorkerPool() = default;
  void loop(int index);

  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable wake_, finished_;
  const std::function<void(int, size_t)>* job_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};  // the next item to take
  uint64_t batch_ = 0;
  std::atomic<int> busy_{0};     // workers not yet done with the batch
  bool quit_ = false;
  std::mutex runMu_;  // one batch at a time
};

// Processors this process may run on (its CPU affinity) minus one, at least 1 and at most 8:
// the worker count for per-frame work.
int FrameWorkers();

}  // namespace qm
