// ICE with libnice: one stream of one component, full ICE (controlling on the offering side),
// host, server-reflexive and relay candidates from the configured servers, complete
// (non-trickle) candidate lists. Runs on the peer connection's event loop; Send may be called
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "rtc/config.h"
#include "rtc/event_loop.h"
#include "rtc/ice_url.h"
#include "rtc/sdp.h"

typedef struct _NiceAgent NiceAgent;

namespace qm::rtc {

enum class IceState { Connecting, Connected, Failed };

// The kinds of the two candidates of the selected pair.
enum class CandidateKind : uint8_t { None, Host, ServerReflexive, PeerReflexive, Relay };

class IceTransport {
 public:
  struct Handlers {
    std::function<void(const uint8_t* data, size_t len)> packet;  // every non-STUN datagram
    std::function<void(IceState)> state;
    std::function<void()> gatheringDone;
  };

  // Makes the agent; a server URL that does not parse is an error.
  static Result<std::unique_ptr<IceTransport>> Create(EventLoop& loop, const Config& config, bool controlling,
                                                      Handlers handlers);
  ~IceTransport();

  // Off the loop, once, before Gather: resolves the servers' host names, picks the STUN server
  // (the first to answer, when there are several) and gives the servers to the agent, all
  // before `ctx` ends. A server left unresolved by then gives no candidates, like an unreachable one.
  void UseServers(const Context& ctx);

  // On the loop.
  Error Gather();
  // The local user fragment and password.
  std::pair<std::string, std::string> LocalCredentials() const;
  std::vector<Candidate> LocalCandidates() const;
  // Candidates that cannot be used (other transports, unresolved names) are left out.
  Error SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<Candidate>& candidates);
  // Stops delivering and releases the allocations on the TURN servers; `released` runs on
  // the loop when they are gone. Close frees the agent.
  void Release(std::function<void()> released);
  void Close();

  // Any thread: one datagram on the selected pair; false when it could not be sent.
  bool Send(const uint8_t* data, size_t len);

  // Tests: from now on nothing is sent or delivered but STUN (a peer gone silent).
  void Mute() { muted_ = true; }

  // Any thread: the kinds of the selected pair's candidates, None before a pair is chosen.
  CandidateKind LocalKind() const { return local_.load(); }
  CandidateKind RemoteKind() const { return remote_.load(); }

 private:
  struct Server {
    IceURL url;
    std::string user, pass;
  };

  IceTransport(EventLoop& loop, Handlers h) : loop_(loop), handlers_(std::move(h)) {}
  static void onRecv(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onStateChanged(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, void* local, void* remote, void* self);

  EventLoop& loop_;
  Handlers handlers_;
  std::vector<Server> servers_;
  bool relayOnly_ = false;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::atomic<CandidateKind> local_{CandidateKind::None};
  std::atomic<CandidateKind> remote_{CandidateKind::None};
  std::atomic<bool> muted_{false};
};

}  // namespace qm::rtc
