#include "base/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "base/thread.h"

namespace qm {

Result<std::unique_ptr<WorkerPool>> WorkerPool::New(int workers) {
  const int n = std::max(1, workers);
  std::unique_ptr<WorkerPool> p;
  try {
    p.reset(new WorkerPool());
    p->threads_.reserve(n);
  } catch (const std::bad_alloc&) {
    return Wrap(ErrNoThread, "base: no memory for a worker pool");
  }
  for (int i = 0; i < n; ++i) {
    auto t = StartThread([self = p.get(), i] { self->loop(i); });
    if (!t.ok()) return t.error();  // the destructor ends and joins the ones started
    p->threads_.push_back(std::move(*t));
  }
  return p;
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
  for (;;) {
    const std::function<void(int, size_t)>* job;
    size_t count;
    {
      std::unique_lock<std::mutex> lk(m_);
      wake_.wait(lk, [&] { return quit_ || batch_ != seen; });
      if (quit_) return;
      seen = batch_;
      job = job_;
      count = count_;
    }
    // Items are taken without the lock: a batch of small items would otherwise spend its time
    // waiting for it.
    for (size_t item; (item = next_.fetch_add(1, std::memory_order_relaxed)) < count;) (*job)(index, item);
    if (busy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lk(m_);
      finished_.notify_all();
    }
  }
}

void WorkerPool::Run(size_t count, const std::function<void(int, size_t)>& fn) {
  if (count == 0) return;
  std::lock_guard<std::mutex> one(runMu_);
  std::unique_lock<std::mutex> lk(m_);
  job_ = &fn;
  count_ = count;
  next_.store(0, std::memory_order_relaxed);
  busy_.store(static_cast<int>(threads_.size()), std::memory_order_relaxed);
  ++batch_;
  lk.unlock();
  wake_.notify_all();
  lk.lock();
  finished_.wait(lk, [&] { return busy_.load(std::memory_order_acquire) == 0; });
  job_ = nullptr;
}

namespace {

// The processors this thread may run on (the affinity mask that taskset or a container set), or
// all of them when the mask cannot be read.
int usableProcessors() {
  // The mask may be larger than a cpu_set_t on machines with very many processors.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int got = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : -1;
    int err = errno;
    CPU_FREE(set);
    if (got > 0) return got;
    if (got < 0 && err != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int FrameWorkers() { return std::clamp(usableProcessors() - 1, 1, 8); }

}  // namespace qm
