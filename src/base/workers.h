// Workers: at most a fixed number of threads that run posted jobs in the order they came, with
// at most a fixed number of jobs waiting. Posting never blocks: a job that finds the queue full,
// or no thread to run it, is refused, so work that outsiders can cause (messages off the
// network) costs a bounded number of threads and bounded memory. Threads start as work
// arrives and stay until Close.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace qm {

class Workers {
 public:
  // At least one thread. At most `threads` jobs run and `queue` more wait; with a queue of 0 a
  // job is taken only when a thread is free for it.
  Workers(size_t threads, size_t queue);
  ~Workers();  // Close
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job` for the next free thread, starting one when all are busy and fewer than the
  // limit run. False, with `job` dropped unrun, when the queue is full, when Close ran, or
  // when no thread runs and none can be started; never throws.
  bool TryPost(std::function<void()> job);

  // Refuses further jobs, drops those still waiting and waits for the running ones. Harmless
  // when repeated; a job that closes its own Workers is not waited for.
  void Close();

  // Threads started and not yet ended by Close.
  size_t Threads() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace qm
