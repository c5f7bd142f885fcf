// Two real peers of this process inside the test network namespace: ICE over the veth pair
// (or through a coturn relay), DTLS, SCTP and the data channel, end to end; nftables rules of
// the test silence a path or put a NAT in front of a STUN server.
#include "rtc/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/thread.h"
#include "rtc/errors.h"
#include "rtc/peer_connection.h"
#include "rtc/testing.h"
#include "rtc/sdp.h"
#include "support/coturn.h"
#include "support/eventually.h"
#include "support/nft.h"
#include "support/no_threads.h"

namespace qm::rtc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<Peer> viewer, host;
  std::shared_ptr<Conn> a, b;  // the viewer's and the host's
};

Result<Pair> connect(const Config& viewerConfig, const Config& hostConfig) {
  QM_ASSIGN_OR_RETURN(Negotiated off, Offer(viewerConfig));
  QM_ASSIGN_OR_RETURN(Negotiated ans, Answer(hostConfig, off.sdp));
  QM_RETURN_IF_ERROR(off.peer->SetAnswer(ans.sdp));
  auto ctx = Context::Background().WithTimeout(15s);
  QM_ASSIGN_OR_RETURN(auto a, off.peer->Wait(ctx));
  QM_ASSIGN_OR_RETURN(auto b, ans.peer->Wait(ctx));
  return Pair{off.peer, ans.peer, a, b};
}

// A connection with short time-outs: heartbeats every 100 ms, 600 ms of silence fails it.
Result<Pair> connectQuick() {
  Settings saved = testing::CurrentSettings(), quick = saved;
  quick.iceDisconnected = 600ms;
  quick.iceFailed = 600ms;
  quick.iceKeepAlive = 100ms;
  testing::SetSettings(quick);
  auto p = connect({}, {});
  testing::SetSettings(saved);
  return p;
}

Bytes pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// Each side as its session holds it: viewer::Connect and the host keep only the Conn once Wait
// has handed it over, and let their Peers go. The host's Peer stays only for a test's seam.
struct Sessions {
  std::shared_ptr<Conn> viewer, host;
  std::shared_ptr<Peer> hostPeer;
  std::vector<int> viewerPorts;  // of the viewer's candidates
};

Result<Sessions> connectAsSessions(bool keepHostPeer = false) {
  Sessions s;
  QM_ASSIGN_OR_RETURN(Negotiated off, Offer({}));
  QM_ASSIGN_OR_RETURN(SessionDescription d, ParseSDP(off.sdp, true));
  for (const Candidate& c : d.candidates) s.viewerPorts.push_back(c.port);
  QM_ASSIGN_OR_RETURN(Negotiated ans, Answer({}, off.sdp));
  QM_RETURN_IF_ERROR(off.peer->SetAnswer(ans.sdp));
  auto ctx = Context::Background().WithTimeout(15s);
  QM_ASSIGN_OR_RETURN(s.viewer, off.peer->Wait(ctx));
  QM_ASSIGN_OR_RETURN(s.host, ans.peer->Wait(ctx));
  if (keepHostPeer) s.hostPeer = ans.peer;
  return s;
}

// A session's receive loop: reads until the Conn fails. Going, it closes the Conn and joins.
class ReceiveLoop {
 public:
  explicit ReceiveLoop(std::shared_ptr<Conn> c)
      : conn_(std::move(c)), t_([c = conn_] {
          while (c->Recv().ok()) {
          }
        }) {}
  ~ReceiveLoop() {
    conn_->Close();
    t_.join();
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::thread t_;
};

// Other settings for the peers made while it lives.
class WithSettings {
 public:
  explicit WithSettings(const std::function<void(Settings&)>& change) : saved_(testing::CurrentSettings()) {
    Settings s = saved_;
    change(s);
    testing::SetSettings(s);
  }
  ~WithSettings() { testing::SetSettings(saved_); }

 private:
  Settings saved_;
};

// libnice sends through the interface of each host candidate, so its TURN server must sit on
// one of the namespace's own veth addresses rather than on loopback.
constexpr const char* kRelayAddress = "10.200.0.1";

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("QUILLOMAR_NETNS")) {
      GTEST_SKIP() << "needs the veth test hosts of the test network namespace (run inside scripts/netns-run)";
    }
  }
};

TEST_F(PeerTest, MessagesOfEverySizeCrossBothWays) {
  auto p = connect({}, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->a->Route(), "Direct (LAN)");
  EXPECT_EQ(p->b->Route(), "Direct (LAN)");
  // Sizes around the piece size, and the received count shows one flag byte per piece.
  struct Case {
    size_t size;
    size_t pieces;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {16000, 1}, {16001, 2}, {1 << 20, 66}}) {
    for (auto [from, to] : {std::pair{p->a, p->b}, std::pair{p->b, p->a}}) {
      uint64_t before = to->BytesReceived();
      Bytes msg = pattern(c.size, static_cast<uint8_t>(c.size));
      ASSERT_FALSE(from->Send(msg)) << c.size;
      auto got = to->Recv();
      ASSERT_TRUE(got.ok()) << c.size << ": " << got.error().Message();
      EXPECT_EQ(*got, msg) << c.size;
      EXPECT_EQ(to->BytesReceived() - before, c.size + c.pieces) << c.size;
    }
  }
}

TEST_F(PeerTest, ThirtyTwoMiBArrivesOneByteMoreEndsTheConnection) {
  auto p = connect({}, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Bytes big = pattern(kMaxMessage);
  std::thread sender([&] {
    EXPECT_FALSE(p->a->Send(big));
    big.push_back(1);
    p->a->Send(big);  // fails or not, depending on when the host closes
  });
  auto got = p->b->Recv();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxMessage);
  auto over = p->b->Recv();
  sender.join();
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(ErrOversized));
  EXPECT_TRUE(p->b->Done().Closed());
  // The viewer learns it from the closed peer connection.
  EXPECT_TRUE(p->a->Done().WaitFor(5s));
}

TEST_F(PeerTest, ConcurrentSendersOneReceiver) {
  auto p = connect({}, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  constexpr int kSenders = 4, kEach = 25;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_FALSE(p->a->Send(Bytes(30000 + 7 * static_cast<size_t>(i), static_cast<uint8_t>(s))));
    });
  }
  int counts[kSenders] = {};
  for (int n = 0; n < kSenders * kEach; ++n) {
    auto m = p->b->Recv();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    uint8_t s = (*m)[0];
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(m->size(), 30000u + 7 * static_cast<size_t>(counts[s]++));
    EXPECT_EQ(std::count(m->begin(), m->end(), s), static_cast<long>(m->size()));
  }
  for (auto& t : senders) t.join();
}

TEST_F(PeerTest, AReceiverThatDoesNotReadHoldsTheSenderBack) {
  auto p = connect({}, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  constexpr int kMessages = 16;  // far beyond both SCTP buffers
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (p->a->Send(pattern(1 << 20, static_cast<uint8_t>(i)))) return;
      ++sent;
    }
  });
  // Once the host's receive window is full, the viewer's queue grows to the limit and stays.
  size_t peak = 0;
  EXPECT_TRUE(test::Eventually([&] { return p->a->Congested(); }, 20s));
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, p->a->Buffered());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(sent.load(), kMessages);
  // Send never writes above 1 MiB, so at most a piece more is ever written; what SCTP then
  // reports grows by its own framing (a DATA chunk header and padding per chunk of at most
  // 1,172 bytes: under 2 %) once it cuts the queued messages into chunks, which it does later,
  // on its own threads, the more so on a busy machine.
  EXPECT_LE(peak, (kSendHighWater + kPieceSize + 1) * 102 / 100);
  for (int i = 0; i < kMessages; ++i) {
    auto m = p->b->Recv();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(*m, pattern(1 << 20, static_cast<uint8_t>(i)));
  }
  sender.join();
  EXPECT_EQ(sent.load(), kMessages);
}

// Done closes on every way the connection ends, on both sides.
TEST_F(PeerTest, EveryEndingClosesDoneOnBothSides) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> end;
  };
  for (const Case& c : std::vector<Case>{
           {"viewer closes its Conn", [](Pair& p) { p.a->Close(); }},
           {"host closes its Conn", [](Pair& p) { p.b->Close(); }},
           {"viewer closes its Peer", [](Pair& p) { p.viewer->Close(); }},
           {"host closes its Peer", [](Pair& p) { p.host->Close(); }},
       }) {
    auto p = connect({}, {});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    std::thread reader([&] {
      auto r = p->b->Recv();
      EXPECT_FALSE(r.ok()) << c.name;
      if (!r.ok()) {
        EXPECT_EQ(r.error().Message(), "connection closed") << c.name;
      }
    });
    c.end(*p);
    EXPECT_TRUE(p->a->Done().WaitFor(5s)) << c.name;
    EXPECT_TRUE(p->b->Done().WaitFor(5s)) << c.name;
    reader.join();
    Error e = p->a->Send(pattern(10));
    EXPECT_TRUE(e.Is(ErrConnClosed)) << c.name;
  }
}

TEST_F(PeerTest, AChannelWithAnotherLabelIsNeverAttached) {
  auto off = testing::OfferLabelled({}, "something-else");
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto ans = Answer({}, off->sdp);
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  ASSERT_FALSE(off->peer->SetAnswer(ans->sdp));
  // The viewer's own channel opens (the host acknowledges it); the host waits to its deadline.
  auto viewer = off->peer->Wait(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(viewer.ok()) << viewer.error().Message();
  auto start = SteadyClock::now();
  auto host = ans->peer->Wait(Context::Background().WithTimeout(1500ms));
  ASSERT_FALSE(host.ok());
  EXPECT_GE(SteadyClock::now() - start, 1400ms);
  EXPECT_TRUE(host.error().Is(ErrNoRoute));
  EXPECT_EQ(host.error().Message(), "could not establish a direct connection between the two networks (timed out)");
  (*viewer)->Close();
}

TEST_F(PeerTest, APeerWhoseCertificateDoesNotMatchIsRefused) {
  auto off = Offer({});
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto ans = Answer({}, off->sdp);
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  // The host's answer as an attacker in the middle would pass it on: another fingerprint.
  std::string answer = ans->sdp;
  size_t at = answer.find("a=fingerprint:sha-256 ") + 22;
  answer[at] = answer[at] == 'A' ? 'B' : 'A';
  ASSERT_FALSE(off->peer->SetAnswer(answer));
  auto start = SteadyClock::now();
  auto viewer = off->peer->Wait(Context::Background().WithTimeout(10s));
  ASSERT_FALSE(viewer.ok());
  EXPECT_TRUE(viewer.error() == ErrNoRoute) << viewer.error().Message();  // failed, not timed out
  EXPECT_LT(SteadyClock::now() - start, 5s);
  // The viewer's refusal is an alert that fails the host's handshake too.
  auto host = ans->peer->Wait(Context::Background().WithTimeout(10s));
  ASSERT_FALSE(host.ok());
  EXPECT_TRUE(host.error() == ErrNoRoute) << host.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 5s);
}

TEST_F(PeerTest, WaitEndsWithItsContext) {
  auto off = Offer({});
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto r = off->peer->Wait(ctx);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled));
  // Wait closed the peer: waiting again reports the closed connection.
  auto again = off->peer->Wait(Context::Background().WithTimeout(1s));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error() == ErrNoRoute);
}

// With short time-outs: heartbeats keep a quiet connection alive; a peer gone silent ends it.
TEST_F(PeerTest, SilenceBeyondTheTimeOutsFailsTheConnection) {
  auto p = connectQuick();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_FALSE(p->a->Send(pattern(10)));  // a round trip, so SCTP's timers leave their start values
  ASSERT_TRUE(p->b->Recv().ok());
  EXPECT_FALSE(p->a->Done().WaitFor(2500ms));  // quiet, not silent
  EXPECT_FALSE(p->b->Done().Closed());
  testing::Mute(*p->host);
  EXPECT_TRUE(p->a->Done().WaitFor(5s));
  // Silence counts from the last packet heard, which can be a heartbeat's gap before the mute.
  EXPECT_GE(SteadyClock::now() - testing::LastHeard(*p->viewer), 1200ms);
  EXPECT_TRUE(p->b->Done().WaitFor(2s));  // the silent side hears nothing either
  EXPECT_EQ(p->a->Send(pattern(10)).Message(), "connection closed");
}

// With no association left the SCTP timers go to sleep; the next connection wakes them, so
// its heartbeats keep it alive while it is quiet.
TEST_F(PeerTest, SleepingTimersTickAgainForTheNextConnection) {
  ASSERT_TRUE(test::Eventually([] { return testing::LivePeerConnections() == 0; }))
      << testing::LivePeerConnections() << " left by earlier tests";
  testing::SetTimerLinger(0ms);
  std::this_thread::sleep_for(600ms);  // past a coarse step, after which they sleep
  auto p = connectQuick();
  testing::SetTimerLinger(60s);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_FALSE(p->a->Send(pattern(10)));
  ASSERT_TRUE(p->b->Recv().ok());
  EXPECT_FALSE(p->a->Done().WaitFor(2500ms));  // quiet, not silent
  EXPECT_FALSE(p->b->Done().Closed());
}

TEST(RtcSettings, ProductionTimeOutsAreTheDefaults) {
  Settings s;
  EXPECT_EQ(s.iceDisconnected, 6s);
  EXPECT_EQ(s.iceFailed, 20s);
  EXPECT_EQ(s.iceKeepAlive, 2s);
  EXPECT_EQ(s.gatherLimit, 4s);
}

// A path that dies without a word (every datagram dropped from then on, both ways) ends both
// Conns at the ICE time-outs, although each side holds only its Conn. The time-outs are
// shortened here to 1 s + 2 s with heart-beats every 200 ms; SCTP on its own gives up only
// after about 40 s. (bench/rtc/liveness measures it with the production time-outs.)
TEST_F(PeerTest, AConnHeldAloneEndsWhenItsPathGoesSilent) {
  WithSettings quick([](Settings& s) {
    s.iceDisconnected = 1s;
    s.iceFailed = 2s;
    s.iceKeepAlive = 200ms;
  });
  const auto limit = 3s;
  auto s = connectAsSessions();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ReceiveLoop viewerLoop(s->viewer), hostLoop(s->host);
  ASSERT_FALSE(s->viewer->Send(pattern(10)));
  EXPECT_FALSE(s->viewer->Done().WaitFor(1s));  // quiet is not silent
  auto cut = SteadyClock::now();
  test::NftTable silent("inet", test::DropUDP(s->viewerPorts));
  ASSERT_TRUE(silent.ok()) << silent.error();
  EXPECT_TRUE(s->viewer->Done().WaitFor(limit + 4s));
  // Silence counts from the last packet, a heart-beat or so before the cut.
  EXPECT_GE(SteadyClock::now() - cut, limit - 1s);
  EXPECT_TRUE(s->host->Done().WaitFor(2s));
  EXPECT_TRUE(s->viewer->Send(pattern(10)).Is(ErrConnClosed));
}

// The other side's DTLS close_notify ends a Conn held alone, whether or not anything reads it.
TEST_F(PeerTest, AConnHeldAloneEndsWhenThePeersDTLSCloses) {
  struct Case {
    const char* name;
    bool viewerReads;
    std::function<void(Sessions&)> end;
  };
  for (const Case& c : std::vector<Case>{
           {"the host closes its Conn", false, [](Sessions& s) { s.host->Close(); }},
           {"the host's DTLS alone closes", true, [](Sessions& s) { testing::CloseDtls(*s.hostPeer); }},
       }) {
    auto s = connectAsSessions(true);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    std::optional<ReceiveLoop> loop;
    if (c.viewerReads) loop.emplace(s->viewer);
    c.end(*s);
    EXPECT_TRUE(s->viewer->Done().WaitFor(5s)) << c.name;
    s->host->Close();
  }
}

// Closed, or let go without closing, a pair of Conns frees both peer connections: what keeps
// the failure path alive holds no Conn of its own.
TEST_F(PeerTest, ConnsFreeTheirPeerConnections) {
  ASSERT_TRUE(test::Eventually([] { return testing::LivePeerConnections() == 0; }))
      << testing::LivePeerConnections() << " left by earlier tests";
  for (bool close : {true, false}) {
    {
      auto s = connectAsSessions();
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_EQ(testing::LivePeerConnections(), 2);
      if (close) {
        s->viewer->Close();
        s->host->Close();
      }
    }
    EXPECT_TRUE(test::Eventually([] { return testing::LivePeerConnections() == 0; }))
        << (close ? "closed: " : "let go: ") << testing::LivePeerConnections() << " alive";
  }
}

TEST_F(PeerTest, RouteIsEmptyBeforeAPairIsSelected) {
  auto pc = PeerConnection::Create({}, true, "quillomar", {});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  ASSERT_TRUE((*pc)->CreateOffer().ok());
  EXPECT_EQ((*pc)->Route(), "");
}

TEST_F(PeerTest, BadDescriptionsAndServersAreErrors) {
  EXPECT_FALSE(Answer({}, "v=0\r\n").ok());
  auto off = Offer({});
  ASSERT_TRUE(off.ok());
  Error e = off->peer->SetAnswer("not a description");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("rtc: invalid SDP", 0), 0u) << e.Message();
  off->peer->Close();
  Config bad;
  bad.ICEServers.push_back({{"turn:relay.example.org:3478?transport=carrier-pigeon"}, "u", "p"});
  auto r = Offer(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "rtc: invalid ICE server URL \"turn:relay.example.org:3478?transport=carrier-pigeon\"");
}

// Relay-only peers meet through a TURN server of the test's own, over each of its transports.
TEST_F(PeerTest, RelayOnlyPeersConnectThroughTURN) {
  test::Coturn turn(kRelayAddress);
  ASSERT_TRUE(turn.ok()) << turn.Log();
  for (const std::string& url : {turn.UDPURL(), turn.TCPURL(), turn.TLSURL()}) {
    Config relay;
    relay.ICEServers.push_back({{url}, test::Coturn::kUser, test::Coturn::kPassword});
    relay.RelayOnly = true;
    auto offer = Offer(relay);
    ASSERT_TRUE(offer.ok()) << url << ": " << offer.error().Message();
    // Only relayed candidates are offered.
    EXPECT_EQ(offer->sdp.find("typ host"), std::string::npos) << url;
    EXPECT_NE(offer->sdp.find("typ relay"), std::string::npos) << url << "\n" << offer->sdp;
    offer->peer->Close();
    auto p = connect(relay, relay);
    ASSERT_TRUE(p.ok()) << url << ": " << p.error().Message() << "\n" << turn.Log();
    EXPECT_EQ(p->a->Route(), "Relayed") << url;
    EXPECT_EQ(p->b->Route(), "Relayed") << url;
    Bytes msg = pattern(100000);
    ASSERT_FALSE(p->a->Send(msg));
    auto got = p->b->Recv();
    ASSERT_TRUE(got.ok()) << url << ": " << got.error().Message();
    EXPECT_EQ(*got, msg);
    p->a->Close();
  }
}

// A UDP socket on the namespace's address that takes datagrams and never answers: a STUN
// server that is down behind a firewall that drops what reaches it.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kRelayAddress, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Server-reflexive candidates come from the first STUN server that answers, wherever it
// stands in the list. A NAT in front of the live server makes the reflexive address differ
// from the host one (the agent drops a reflexive candidate equal to its host candidate).
TEST_F(PeerTest, ReflexiveCandidatesComeFromWhicheverStunServerAnswers) {
  test::Coturn stun(kRelayAddress);
  ASSERT_TRUE(stun.ok()) << stun.Log();
  // Below the ephemeral ports (32768 and up) that host candidates and the servers' listeners
  // take, and below the relays' ports: a rewritten source never equals a host candidate.
  constexpr int kNatFrom = 10000, kNatTo = 10999;
  test::NftTable nat("ip", test::NatUDPTo(stun.port(), kRelayAddress, kNatFrom, kNatTo));
  ASSERT_TRUE(nat.ok()) << nat.error();
  SilentServer silent;
  const std::string live = Format("stun:%s:%d", kRelayAddress, stun.port());
  struct Case {
    const char* name;
    std::vector<std::string> urls;
  };
  for (const Case& c : std::vector<Case>{
           {"the live server alone", {live}},
           {"a silent server first", {Format("stun:%s:%d", kRelayAddress, silent.port()), live}},
           {"a closed port first", {Format("stun:%s:9", kRelayAddress), live}},
           {"two dead ones first",
            {Format("stun:%s:%d", kRelayAddress, silent.port()), Format("stun:%s:9", kRelayAddress), live}},
           {"STUN over TLS first (not spoken)", {Format("stuns:%s:%d", kRelayAddress, stun.tlsPort()), live}},
       }) {
    Config cfg;
    for (const std::string& u : c.urls) cfg.ICEServers.push_back({{u}, "", ""});
    auto off = Offer(cfg);
    ASSERT_TRUE(off.ok()) << c.name << ": " << off.error().Message();
    auto d = ParseSDP(off->sdp, true);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().Message();
    int reflexive = 0;
    for (const Candidate& cand : d->candidates) {
      if (cand.type != "srflx") continue;
      ++reflexive;
      EXPECT_EQ(cand.address, kRelayAddress) << c.name;
      EXPECT_GE(cand.port, kNatFrom) << c.name;
      EXPECT_LE(cand.port, kNatTo) << c.name;
    }
    EXPECT_GT(reflexive, 0) << c.name << "\n" << off->sdp;
    off->peer->Close();
  }
}

// A name lookup that never ends holds neither the offer nor the answer beyond the gathering
// limit (1 s here), nor beyond the caller's deadline, and the name is asked only once while its
// lookup hangs, however many peers want it. The lookup hangs until the test ends, so the
// bounds below leave a loaded machine plenty of time and still fail only a wait for it.
TEST_F(PeerTest, AHangingNameLookupIsBoundedByTheGatheringLimit) {
  Signal release;
  auto asked = std::make_shared<std::atomic<int>>(0);
  testing::SetResolver([release, asked](const std::string& name) -> std::string {
    if (name != "stuck.quillomar.test") return "";
    ++*asked;
    release.Wait();
    return "";
  });
  // Whatever happens, the lookups end and the real resolver is back when the test ends.
  struct Restore {
    Signal release;
    ~Restore() {
      release.Close();
      testing::SetResolver(nullptr);
    }
  } restore{release};
  WithSettings limit1s([](Settings& s) { s.gatherLimit = 1s; });
  Config cfg;
  cfg.ICEServers.push_back({{"stun:stuck.quillomar.test", "stun:10.200.0.1:9"}, "", ""});
  cfg.ICEServers.push_back({{"turn:stuck.quillomar.test:3478?transport=udp"}, "u", "p"});

  auto start = SteadyClock::now();
  auto off = Offer(cfg);
  ASSERT_TRUE(off.ok()) << off.error().Message();
  auto ans = Answer(cfg, off->sdp);
  ASSERT_TRUE(ans.ok()) << ans.error().Message();
  // Two limits and a little; the lookup alone would hold them until the test ends.
  EXPECT_LT(SteadyClock::now() - start, 20s);
  EXPECT_NE(off->sdp.find("typ host"), std::string::npos) << off->sdp;
  EXPECT_NE(ans->sdp.find("typ host"), std::string::npos) << ans->sdp;
  ASSERT_FALSE(off->peer->SetAnswer(ans->sdp));  // and the two still connect directly
  auto ctx = Context::Background().WithTimeout(10s);
  auto a = off->peer->Wait(ctx);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  (*a)->Close();

  // The caller's deadline, shorter than the limit, ends the offer with the deadline's failure.
  start = SteadyClock::now();
  auto late = Offer(cfg, Context::Background().WithTimeout(200ms));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 20s);
  EXPECT_EQ(asked->load(), 1);
}

TEST_F(PeerTest, OnlyTheViewerRelayOnly) {
  test::Coturn turn(kRelayAddress);
  ASSERT_TRUE(turn.ok()) << turn.Log();
  Config relay;
  relay.ICEServers.push_back({{turn.UDPURL()}, test::Coturn::kUser, test::Coturn::kPassword});
  relay.RelayOnly = true;
  auto p = connect(relay, {});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->a->Route(), "Relayed");
  EXPECT_EQ(p->b->Route(), "Relayed");
}

// On a system out of threads a new peer is an error, and closing a peer still brings its
// layers down, on the closing thread, so that the other side sees the end at once; the other
// side's own loop closing its peer leaves that to the next task that starts.
TEST_F(PeerTest, WithoutThreadsAPeerIsAnErrorAndAClosedOneStillComesDown) {
  test::ExpectInChild([] {
    auto p = connect({}, {});
    if (!p.ok()) return false;
    test::LeaveRoomForThreads();
    auto off = Offer({});
    if (off.ok() || !off.error().Is(ErrNoThread)) return false;
    p->a->Close();
    if (!p->b->Done().WaitFor(10s)) return false;
    p = Error::New("dropped");
    test::GiveBackRoom();
    // The next task that starts takes down what the host's loop could not.
    auto next = Offer({});
    if (!next.ok()) return false;
    next->peer->Close();
    next = Error::New("dropped");
    return test::Eventually([] { return testing::LivePeerConnections() == 0; });
  });
}

}  // namespace
}  // namespace qm::rtc
