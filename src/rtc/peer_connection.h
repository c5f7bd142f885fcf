// One peer connection: ICE transport → DTLS transport → SCTP association → data channel,
// negotiated by one complete offer and one complete answer. The layers run on the
// connection's own event loop; Close tears them down on a task of the API object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "rtc/config.h"
#include "rtc/data_channel.h"

namespace qm::rtc {

class PeerConnection {
 public:
  struct Handlers {
    std::function<void()> failed;  // failed or closed, once (any thread)
    std::function<void(std::shared_ptr<DataChannel>)> open;  // the channel opened
  };

  // The offering side creates the channel `label`; the answering side accepts one by that label.
  static Result<std::shared_ptr<PeerConnection>> Create(const Config& config, bool offerer, std::string label,
                                                        Handlers handlers);
  ~PeerConnection();  // Close()

  // Complete descriptions: gathering has finished or the gathering limit passed, counted from
  // the call and taking in the servers' name lookups. The caller's context ending first is an
  // error of its own.
  Result<std::string> CreateOffer(const Context& ctx = Context::Background());
  Error SetAnswer(std::string_view sdp);
  Result<std::string> CreateAnswer(std::string_view offer, const Context& ctx = Context::Background());

  // From the selected candidate pair: "Relayed", "Direct (LAN)", "Direct", or empty.
  std::string Route() const;

  // Returns at once; the layers are torn down on a task of their own. Closing counts as the
  // state closed: the failed handler runs.
  void Close();

  // Tests: the connection goes silent (see IceTransport::Mute).
  void Mute();
  // Tests: DTLS sends its close_notify and nothing more, the layers above left as they are.
  void CloseDtls();
  // Tests: when the last packet other than ICE's own STUN came in.
  SteadyClock::time_point LastHeard() const;
  // Tests: peer connections whose layers are not freed yet.
  static int Live();

  struct Core;

 private:
  explicit PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace qm::rtc
