// Setting up the data channel: the viewer makes the offer, the host the answer, both complete
// SDP texts; Wait hands over the open Conn or reports that no route came up.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "rtc/config.h"
#include "rtc/conn.h"

namespace qm::rtc {

class DataChannel;
class PeerConnection;

// The label of the session's data channel.
inline constexpr std::string_view kChannelLabel = "quillomar";

class Peer {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Viewer side: the host's answer as the remote description.
  Error SetAnswer(std::string_view sdp);

  // Waits until the channel is open. A failed or closed connection closes the peer and gives
  // ErrNoRoute; the deadline gives ErrNoRoute wrapped as "%w (timed out)"; a cancelled
  // context gives its own failure.
  Result<std::shared_ptr<Conn>> Wait(const Context& ctx);

  // Closes the Conn when one is attached, else the peer connection.
  void Close();

  // Opens a peer whose channel has another label (for tests of the answering side).
  friend struct PeerMaker;

 private:
  // What the peer connection's failure handler reaches: `failed` and the attached Conn.
  struct Link;

  Peer();
  void attach(std::shared_ptr<DataChannel> channel);

  std::shared_ptr<PeerConnection> pc_;
  Queue<std::shared_ptr<Conn>> ready_{1};
  std::shared_ptr<Link> link_;
  std::atomic<std::shared_ptr<Conn>> conn_;
};

// The peer and its complete local description.
struct Negotiated {
  std::shared_ptr<Peer> peer;
  std::string sdp;
};

// Viewer side: the peer connection with the data channel, and the complete offer. Looking up
// the servers' names and gathering take no longer than the gathering limit (4 s); `ctx`
// ending first fails it with the context's own error.
Result<Negotiated> Offer(const Config& config, const Context& ctx = Context::Background());

// Host side: the peer connection made from the viewer's offer, and the complete answer; bounded
// as Offer is.
Result<Negotiated> Answer(const Config& config, std::string_view offer, const Context& ctx = Context::Background());

}  // namespace qm::rtc
