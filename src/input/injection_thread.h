// The injection thread: every injected input event of the process is sent from this one
// operating-system thread, which follows the input desktop, so that input reaches whichever
// desktop receives the user's input. Callers hand it one send at a time and wait for their own
// result; sends run one after another in the order they were handed over.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "platform/x11/desktops.h"
#include "platform/x11/input.h"

namespace qm::input {

class InjectionThread {
 public:
  // A thread of its own over `system` and `desktops` (tests), started with the first send;
  // ended and joined on destruction.
  InjectionThread(platform::InputSystem& system, platform::Desktops& desktops, const Clock& clock);
  ~InjectionThread();
  InjectionThread(const InjectionThread&) = delete;
  InjectionThread& operator=(const InjectionThread&) = delete;

  // The process's thread over the system's input and desktops, started on its first use and
  // kept for the life of the process.
  static InjectionThread& Process();

  // Runs `send` on the thread and returns its final result. Before it, the thread follows the
  // input desktop when more than 100 ms passed since it last did; when `send` fails, it follows
  // the desktop again and makes one second attempt. False, with `send` not run, while the
  // thread cannot be started (the next send tries again).
  bool onInputDesktop(std::function<bool()> send);

  platform::InputSystem& system() { return system_; }

 private:
  struct inputJob {
    std::function<bool()> send;
    std::shared_ptr<Queue<bool>> done;  // capacity 1: the thread replies without waiting
  };
  void run();
  bool started();

  platform::InputSystem& system_;
  platform::Desktops& desktops_;
  const Clock& clock_;
  Queue<inputJob> jobs_{1};
  std::mutex startMu_;
  std::thread thread_;  // under startMu_ until it runs
};

}  // namespace qm::input
