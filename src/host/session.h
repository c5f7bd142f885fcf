// One connected viewer, from the moment its data channel opens until the connection ends:
// streams the chosen display as frames of JPEG tiles with flow control and pacing, injects
// the viewer's input while input is allowed, and answers pings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/wait.h"
#include "capture/display.h"
#include "host/options.h"
#include "proto/messages.h"

namespace qm::rtc {
class Conn;
}
namespace qm::input {
class Injector;
}
namespace qm::clip {
class Syncer;
}
namespace qm::files {
class Manager;
}

namespace qm::host {

class session {
 public:
  session(const Options& opts, uint64_t id, std::shared_ptr<rtc::Conn> conn, std::string viewer, WallTime since);
  ~session();

  // Runs the session on the calling task and returns when it has ended.
  void serve();

  uint64_t id() const { return id_; }
  const std::string& viewer() const { return viewer_; }
  WallTime since() const { return since_; }
  rtc::Conn& conn() const { return *conn_; }

 private:
  void readLoop();
  void handleInput(proto::Msg m);
  std::pair<int, int> toPixels(uint16_t x, uint16_t y);
  Error sendInfo(const std::vector<capture::Display>& displays, int current, bool allow);
  void stream();
  bool allowInput() const;
  void sendAsync(Bytes m);
  void watchCopied();

  const Options& opts_;  // the Host's, which outlives its sessions
  const uint64_t id_;
  std::shared_ptr<rtc::Conn> conn_;
  const std::string viewer_;
  const WallTime since_;
  std::unique_ptr<input::Injector> inj_;
  std::unique_ptr<clip::Syncer> clip_;
  std::unique_ptr<files::Manager> files_;

  std::atomic<uint32_t> acked_{0};
  mutable detail::WakerList ackWakers_;  // the stream waiting for an acknowledgement
  std::atomic<int32_t> wantDisp_{0};
  std::atomic<int32_t> quality_{1};
  std::atomic<bool> forceFull_{false};
  std::atomic<int64_t> lastInput_{0};  // nanoseconds of the session clock, 0 = never

  std::mutex dispMu_;
  capture::Display disp_;

  class Stream;
  struct Helpers;  // helper tasks and the one sender of Pongs and clipboard texts
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace qm::host
