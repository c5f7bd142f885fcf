// A GLib main context run by a thread of its own: the ICE agent, the DTLS handshake and the
// inbound packets of one peer connection all run on it, so they never need a lock between them.
// Closures reach the loop through a queue under a mutex of our own (GLib's wake-up only says
// that something is there), so a race detector sees every hand-over.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "base/wait.h"

namespace qm::rtc {

class EventLoop {
 public:
  // A running loop, or an error (wrapping ErrNoThread) when its thread cannot be started.
  static Result<std::unique_ptr<EventLoop>> New();
  ~EventLoop();  // Stop(); closures that never ran are freed
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `fn` on the loop later (never inside this call), after everything posted before it.
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop and waits for it; runs it at once when called on the loop.
  void Invoke(const std::function<void()>& fn);
  // On the loop: calls `fn` every `period` while it returns true; the id removes it early.
  guint Every(std::chrono::milliseconds period, std::function<bool()> fn);
  void Remove(guint id);
  // On the loop: `fn` runs each time the loop is about to wait, once what was ready has been
  // handled, so that work can gather up a burst of events before it acts on them.
  guint BeforeWait(std::function<void()> fn);
  // On the loop: `fire` runs once the time `due` gives has come (kNoDeadline: none). `due` is
  // asked again each time the loop is about to wait, so the time may move as it likes; a thread
  // other than the loop's that moves it earlier calls Wake, so that the loop looks again.
  guint Timer(std::function<TimePoint()> due, std::function<void()> fire);
  // Any thread: the loop looks at its sources again.
  void Wake() { g_main_context_wakeup(ctx_); }

  // Ends the loop and joins its thread; never call it on the loop itself.
  void Stop();

 private:
  EventLoop();
  struct QueueSource;
  struct HookSource;
  struct TimerSource;
  bool pending();
  void runQueued();

  GMainContext* ctx_;
  GMainLoop* loop_;
  GSource* queueSource_;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace qm::rtc
