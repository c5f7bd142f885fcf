// A GLib main context run by a thread of its own: the ICE agent, the DTLS handshake and the
// inbound packets of one peer connection all run on it, so they never need a lock between them.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace qm::rtc {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();  // Stop()
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  GMainContext* context() const { return ctx_; }
  bool OnLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `fn` on the loop later (never inside this call).
  void Post(std::function<void()> fn);
  // Runs `fn` on the loop and waits for it; runs it at once when called on the loop.
  void Invoke(const std::function<void()>& fn);
  // Calls `fn` every `period` on the loop while it returns true; the id removes it early.
  guint Every(std::chrono::milliseconds period, std::function<bool()> fn);
  void Remove(guint id);

  // Ends the loop and joins its thread; never call it on the loop itself.
  void Stop();

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

}  // namespace qm::rtc
