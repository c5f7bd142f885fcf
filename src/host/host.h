// The host side: listens on this computer's inbound rendezvous topic, admits viewers (hosting
// on, no lock-out, right password, room for one more), answers them with a WebRTC answer and
// runs one session per connected viewer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/tasks.h"
#include "host/admission.h"
#include "host/options.h"
#include "rendezvous/handshake.h"

namespace qm::rtc {
class Conn;
class Peer;
}

namespace qm::host {

struct SessionInfo {
  uint64_t ID = 0;
  std::string Viewer;
  WallTime Since;
  std::string Route;
};

class session;

class Host {
 public:
  explicit Host(Options opts);
  // Stops, then waits for every offer being handled, every session and every waiting task.
  // Not to be called from inside any of them.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void Start();
  void Stop();
  std::vector<SessionInfo> Sessions() const;
  void Kick(uint64_t id);
  void OnChange(std::function<void()> fn);

  // The rendezvous handler: the answer SDP, or a refusal.
  Result<std::string> handle(const rendezvous::Offer& offer);

  const Options& options() const { return opts_; }

  // The second half of an admitted viewer's waiting task: runs its session on the open
  // connection until it ends (closing it at once when the host stopped or is full). Tests call
  // it with in-memory connections.
  void serveConn(const std::string& viewer, const std::shared_ptr<rtc::Conn>& conn);

 private:
  void changed();
  void waitAndServe(const std::string& viewer, const std::shared_ptr<rtc::Peer>& peer);

  // The rendezvous handler's calls in progress, shared with the handler that Listen keeps.
  struct Handling;

  Options opts_;
  const qm::Clock& clock_;
  mutable std::mutex mu_;
  // Not accepting (absent), starting (the placeholder while subscribing), or accepting (the
  // function that undoes the subscription).
  enum class Accepting { No, Starting, Yes } accepting_ = Accepting::No;
  std::function<void()> stop_;
  std::map<uint64_t, std::shared_ptr<session>> sessions_;
  uint64_t nextID_ = 0;
  Lockout lockout_;
  std::function<void()> onChange_;
  // Ends with the Host: bounds the answers being made and the waits for their channels.
  Context life_ = Context::Background().WithCancel();
  const std::shared_ptr<Handling> handling_;
  Tasks tasks_;
};

}  // namespace qm::host
