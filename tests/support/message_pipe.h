// Test support: an in-memory stand-in for a session's data channel between two ends. Each
// direction is ordered and reliable and holds a bounded number of bytes: Send waits while the
// direction holds more than its capacity (as the data channel does above 1 MiB), and Buffered
// tells how much is queued. One delivery thread per end hands each message to that end's
// handler. A direction can be paused (its buffer fills as with a receiver that stopped reading),
// and a tap sees, and may drop, every message sent towards an end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "base/bytes.h"
#include "base/error.h"
#include "base/signal.h"

namespace qm::test {

class MessagePipe {
 public:
  using Handler = std::function<void(const Bytes&)>;
  // Returns false to drop the message.
  using Tap = std::function<bool(const Bytes&)>;

  explicit MessagePipe(size_t capacity = 1 << 20) : capacity_(capacity) {}
  ~MessagePipe() { Close(); }
  MessagePipe(const MessagePipe&) = delete;
  MessagePipe& operator=(const MessagePipe&) = delete;

  // Delivers messages sent towards end `to` (0 or 1) to `handler`, on a thread of its own.
  void Start(int to, Handler handler) {
    Dir& d = dirs_[to];
    {
      std::lock_guard<std::mutex> lk(d.m);
      d.handler = std::move(handler);
    }
    d.thread = std::thread([this, &d] { deliver(d); });
  }

  // What end `from` uses as its connection's Send and Buffered.
  std::function<Error(std::span<const uint8_t>)> Sender(int from) {
    return [this, from](std::span<const uint8_t> m) { return Send(from, m); };
  }
  std::function<int64_t()> BufferedOf(int from) {
    return [this, from] { return Buffered(from); };
  }

  Error Send(int from, std::span<const uint8_t> m) {
    Dir& d = dirs_[1 - from];
    Bytes msg(m.begin(), m.end());
    Tap tap;
    {
      std::lock_guard<std::mutex> lk(d.m);
      tap = d.tap;
    }
    if (tap && !tap(msg)) return closed_ ? Error::New("connection closed") : Error();
    std::unique_lock<std::mutex> lk(d.m);
    d.room.wait(lk, [&] { return closed_ || d.bytes <= capacity_; });
    if (closed_) return Error::New("connection closed");
    d.bytes += msg.size();
    d.q.push_back(std::move(msg));
    d.ready.notify_all();
    return {};
  }

  int64_t Buffered(int from) {
    Dir& d = dirs_[1 - from];
    std::lock_guard<std::mutex> lk(d.m);
    return static_cast<int64_t>(d.bytes);
  }

  // Stops (or resumes) delivering towards end `to`.
  void Pause(int to, bool paused) {
    Dir& d = dirs_[to];
    std::lock_guard<std::mutex> lk(d.m);
    d.paused = paused;
    d.ready.notify_all();
  }

  // Sees every message sent towards end `to` before it is queued; runs on the sender's thread.
  // Each message is shown to a copy of `tap`, taken under the lock, so state that must last
  // from one message to the next lives outside it.
  void SetTap(int to, Tap tap) {
    Dir& d = dirs_[to];
    std::lock_guard<std::mutex> lk(d.m);
    d.tap = std::move(tap);
  }

  // Closes when the pipe is closed: the connection's Done for both ends.
  Signal Done() const { return done_; }

  // Ends both directions: queued messages are dropped, senders fail, delivery stops.
  void Close() {
    for (Dir& d : dirs_) {
      std::lock_guard<std::mutex> lk(d.m);
      closed_ = true;
      d.ready.notify_all();
      d.room.notify_all();
    }
    done_.Close();
    for (Dir& d : dirs_) {
      if (d.thread.joinable() && d.thread.get_id() != std::this_thread::get_id()) d.thread.join();
    }
  }

 private:
  struct Dir {
    std::mutex m;
    std::condition_variable ready, room;
    std::deque<Bytes> q;
    size_t bytes = 0;
    bool paused = false;
    Handler handler;
    Tap tap;
    std::thread thread;
  };

  void deliver(Dir& d) {
    for (;;) {
      Bytes msg;
      Handler h;
      {
        std::unique_lock<std::mutex> lk(d.m);
        d.ready.wait(lk, [&] { return closed_ || (!d.paused && !d.q.empty()); });
        if (closed_) return;
        msg = std::move(d.q.front());
        d.q.pop_front();
        d.bytes -= msg.size();
        h = d.handler;
        d.room.notify_all();
      }
      if (h) h(msg);
    }
  }

  const size_t capacity_;
  std::atomic<bool> closed_{false};  // set under each direction's lock
  Dir dirs_[2];
  Signal done_;
};

}  // namespace qm::test
