// Test support: the far end of an rtc::Conn as a test sees it. A thread reads every message
// as it arrives, so the test can wait for the next one with a deadline instead of blocking in
// Recv, and can tell "nothing came" from "not yet read".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/queue.h"
#include "rtc/conn.h"

namespace qm::test {

class Inbox {
 public:
  explicit Inbox(std::shared_ptr<rtc::Conn> conn) : conn_(std::move(conn)) {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn_->Recv();
        if (!m.ok()) break;
        msgs_.TryPut(std::move(*m));
      }
      ended_.Close();
    });
  }
  ~Inbox() {
    conn_->Close();
    reader_.join();
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  rtc::Conn& conn() { return *conn_; }
  Error Send(const Bytes& m) { return conn_->Send(m); }

  // The next message, or nothing when none comes within `wait`.
  std::optional<Bytes> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    return msgs_.GetUntil(After(wait));
  }
  // The next message of type `t`, skipping the others.
  std::optional<Bytes> NextOf(uint8_t t, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto deadline = After(wait);
    for (;;) {
      auto m = msgs_.GetUntil(deadline);
      if (!m || (!m->empty() && (*m)[0] == t)) return m;
    }
  }
  // Closed once the connection ended and everything before was queued.
  const Signal& Ended() const { return ended_; }

 private:
  std::shared_ptr<rtc::Conn> conn_;
  Queue<Bytes> msgs_{1 << 16};
  Signal ended_;
  std::thread reader_;
};

}  // namespace qm::test
