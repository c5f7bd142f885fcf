// Tasks: a group of threads that one owner starts and joins. Finished threads are reaped as
// new ones start, so a long-lived group that starts a task per message stays small.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qm {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Wait(); }

  // Runs `fn` on a thread of its own. False when no thread could be started (the system is
  // out of threads or memory): `fn` is then dropped unrun, and the caller decides what that
  // means; nothing is thrown.
  bool Go(std::function<void()> fn);

  // Joins every task started so far (including ones started while waiting).
  void Wait();

  size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  mutable std::mutex m_;
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace qm
