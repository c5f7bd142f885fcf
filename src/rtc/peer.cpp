#include "rtc/peer.h"

#include <mutex>

#include "base/format.h"
#include "rtc/api.h"
#include "rtc/errors.h"
#include "rtc/peer_connection.h"
#include "rtc/resolver.h"

namespace qm::rtc {

// The failure handler owns this, and the peer connection owns the handler; after Wait the
// Conn owns the peer connection, so a failure still ends a Conn whose Peer has gone. The Conn
// is held weakly: nothing here keeps a connection alive that its owner let go.
struct Peer::Link {
  Signal failed;
  std::mutex m;
  std::weak_ptr<Conn> conn;

  void fail() {
    if (!failed.Close()) return;
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lk(m);
      c = conn.lock();
    }
    if (c) c->Close();
  }

  // A Conn attached after the failure is closed at once.
  void attach(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard<std::mutex> lk(m);
      conn = c;
    }
    if (failed.Closed()) c->Close();
  }
};

struct PeerMaker {
  static Result<Negotiated> Make(const Config& config, bool offerer, std::string_view label, std::string_view offer,
                                 const Context& ctx) {
    std::shared_ptr<Peer> peer(new Peer());
    std::weak_ptr<Peer> weak = peer;
    PeerConnection::Handlers h;
    h.failed = [link = peer->link_] { link->fail(); };
    h.open = [weak](std::shared_ptr<DataChannel> ch) {
      if (auto p = weak.lock()) p->attach(std::move(ch));
    };
    auto pc = PeerConnection::Create(config, offerer, std::string(label), std::move(h));
    if (!pc.ok()) return pc.error();
    peer->pc_ = *pc;
    auto sdp = offerer ? peer->pc_->CreateOffer(ctx) : peer->pc_->CreateAnswer(offer, ctx);
    if (!sdp.ok()) {
      peer->pc_->Close();
      return sdp.error();
    }
    return Negotiated{std::move(peer), std::move(*sdp)};
  }
  static void Mute(Peer& p) { p.pc_->Mute(); }
  static void CloseDtls(Peer& p) { p.pc_->CloseDtls(); }
  static SteadyClock::time_point LastHeard(const Peer& p) { return p.pc_->LastHeard(); }
};

Peer::Peer() : link_(std::make_shared<Link>()) {}
Peer::~Peer() = default;

Result<Negotiated> Offer(const Config& config, const Context& ctx) {
  return PeerMaker::Make(config, true, kChannelLabel, {}, ctx);
}

Result<Negotiated> Answer(const Config& config, std::string_view offer, const Context& ctx) {
  return PeerMaker::Make(config, false, kChannelLabel, offer, ctx);
}

Error Peer::SetAnswer(std::string_view sdp) { return pc_->SetAnswer(sdp); }

void Peer::attach(std::shared_ptr<DataChannel> channel) {
  auto conn = std::make_shared<Conn>(std::move(channel), pc_);
  conn_.store(conn);
  link_->attach(conn);
  ready_.TryPut(std::move(conn));
}

Result<std::shared_ptr<Conn>> Peer::Wait(const Context& ctx) {
  int which = WaitAny(ctx, {&ready_, &link_->failed});
  if (which == 0) {
    if (auto c = ready_.TryGet()) return std::move(*c);
  }
  Close();
  if (which >= 0) return ErrNoRoute;
  Error e = ctx.Err();
  if (e.Is(ErrDeadlineExceeded)) return Errorf("%w (timed out)", ErrNoRoute);
  return e;
}

void Peer::Close() {
  if (auto c = conn_.load()) {
    c->Close();
  } else if (pc_) {
    pc_->Close();
  }
}

}  // namespace qm::rtc

namespace qm::rtc::testing {

Result<Negotiated> OfferLabelled(const Config& config, std::string_view label) {
  return PeerMaker::Make(config, true, label, {}, Context::Background());
}

void Mute(Peer& peer) { PeerMaker::Mute(peer); }

void CloseDtls(Peer& peer) { PeerMaker::CloseDtls(peer); }

SteadyClock::time_point LastHeard(const Peer& peer) { return PeerMaker::LastHeard(peer); }

int LivePeerConnections() { return PeerConnection::Live(); }

void SetResolver(std::function<std::string(const std::string&)> resolver) { rtc::SetResolver(std::move(resolver)); }

Settings CurrentSettings() { return Api::Get().settings(); }

void SetSettings(const Settings& s) { Api::Get().SetSettings(s); }

}  // namespace qm::rtc::testing
