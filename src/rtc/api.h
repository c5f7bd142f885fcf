// The one WebRTC API object of the process, made on first use and shared by every peer: the
// stack's settings, the SCTP stack's start, and the tasks that close peer connections.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "base/tasks.h"

namespace qm::rtc {

// The stack's settings. Data channels are always "detached" here (Conn reads and writes whole
// channel messages itself), multicast-DNS candidates are neither gathered nor resolved (the
// SDP reader drops such names), and there is no media.
struct Settings {
  std::chrono::milliseconds iceDisconnected{6000};
  std::chrono::milliseconds iceFailed{20000};
  std::chrono::milliseconds iceKeepAlive{2000};
  std::chrono::milliseconds gatherLimit{4000};  // the longest wait for a complete description
};

class Api {
 public:
  static Api& Get();

  // What peers made from now on use.
  Settings settings() const {
    std::lock_guard<std::mutex> lk(m_);
    return settings_;
  }
  // Tests shorten the time-outs.
  void SetSettings(const Settings& s) {
    std::lock_guard<std::mutex> lk(m_);
    settings_ = s;
  }
  // Runs `fn` on a task of its own (closing a peer connection without blocking the caller).
  // False when no thread could be started: `fn` has not run, and the caller still holds it.
  bool Go(const std::function<void()>& fn);
  // Keeps `fn`, which must not run on the caller's thread, for the next task that starts or for
  // WaitIdle, whichever comes first.
  void Keep(std::function<void()> fn);
  // Waits for every task started so far, then runs what was kept (at exit, so no closing is
  // cut short).
  void WaitIdle();

 private:
  Api();
  std::vector<std::function<void()>> takeKept();

  mutable std::mutex m_;
  Settings settings_;
  std::vector<std::function<void()>> kept_;
  Tasks tasks_;
};

}  // namespace qm::rtc
