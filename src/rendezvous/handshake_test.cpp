#include "rendezvous/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/queue.h"
#include "rendezvous/random.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"
#include "rendezvous/testing.h"
#include "support/mosquitto.h"

namespace qm::rendezvous {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::Mosquitto;
using test::MosquittoOptions;
using testing::AllConnected;

// Waits short enough for the cases that run into a time-out.
const CallTimes kQuick{.bus = 5s, .hello = 250ms, .helloAttempts = 4, .answer = 600ms};

// A made-up SDP text of about `size` bytes with the characters SDP and JSON care about.
std::string fakeSDP(const std::string& tag, size_t size) {
  std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=" + tag + "\r\nt=0 0\r\n";
  for (int i = 0; s.size() < size; ++i) {
    s += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.200.0." + std::to_string(i % 250) +
         " " + std::to_string(40000 + i) + " typ host \"quoted\" \\ back\\slash \xC3\xA9\xE2\x82\xAC\t\r\n";
  }
  return s;
}

// The offers a host saw, and what it answers. Its handlers share its record, so one that the
// bus still runs after the Recorder went touches nothing gone.
class Recorder {
 public:
  explicit Recorder(std::string answer = "answer-sdp") { r_->answer = std::move(answer); }
  Handler handler() {
    return [r = r_](const Offer& o) -> Result<std::string> {
      std::lock_guard<std::mutex> lk(r->m);
      r->offers.push_back(o);
      if (r->reject) return r->reject;
      return r->answer;
    };
  }
  void RejectWith(Error e) {
    std::lock_guard<std::mutex> lk(r_->m);
    r_->reject = std::move(e);
  }
  std::vector<Offer> Offers() const {
    std::lock_guard<std::mutex> lk(r_->m);
    return r_->offers;
  }

 private:
  struct Record {
    std::mutex m;
    std::string answer;
    Error reject;
    std::vector<Offer> offers;
  };
  std::shared_ptr<Record> r_ = std::make_shared<Record>();
};

// The viewer's half of the protocol done by hand, to send what a real viewer never would.
class RawViewer {
 public:
  RawViewer(Bus& bus, std::string hostID, std::string sid = RandomHex(16))
      : bus_(bus), hostID_(std::move(hostID)), sid_(std::move(sid)), keys_(NewKeyPair()) {
    unsub_ = bus_.Subscribe(ReplyTopic(hostID_, sid_), [q = replies_](Bytes p) {
      auto w = DecodeWire(AsText(p));
      if (w.ok()) q->TryPut(std::move(*w));
    });
  }
  ~RawViewer() { unsub_(); }

  const std::string& sid() const { return sid_; }
  const identity::Identity& keys() const { return keys_; }

  void Send(const Wire& w) { ASSERT_FALSE(bus_.Publish(InboundTopic(hostID_), AsBytes(EncodeWire(w)))); }
  void SendRaw(std::string_view payload) { ASSERT_FALSE(bus_.Publish(InboundTopic(hostID_), AsBytes(payload))); }
  void Hello() { Send(Wire{.T = "hello", .SID = sid_, .K = EncodeKey(keys_.Public)}); }

  std::optional<Wire> Next(std::chrono::milliseconds timeout = 5s) { return replies_->GetUntil(After(timeout)); }

  // Sends a hello and takes the key record: the shared key and challenge for offers.
  bool Greet() {
    Hello();
    return TakeKey(5000ms);
  }
  bool TakeKey(std::chrono::milliseconds timeout) {
    auto w = Next(timeout);
    if (!w || w->T != "key") return false;
    auto hostPub = ParseKey(w->K);
    if (!hostPub || identity::IDFromPublic(*hostPub) != hostID_) return false;
    k_ = *Precompute(*hostPub, keys_.Private);
    challenge_ = w->C;
    return true;
  }
  const std::string& challenge() const { return challenge_; }

  Inner GoodOffer() const {
    return Inner{.T = "offer", .SID = sid_, .To = hostID_, .C = challenge_, .Name = "raw", .Password = "pw",
                 .SDP = "raw-sdp"};
  }
  std::string Sealed(const Inner& in) const { return SealInner(k_, in); }
  std::string SealText(std::string_view plain) const { return Seal(k_, plain); }
  void Offer(const Inner& in) { Send(Wire{.T = "sealed", .SID = sid_, .D = Sealed(in)}); }

  // The reply to an offer, opened.
  std::optional<Inner> Answer(std::chrono::milliseconds timeout = 5s) {
    auto w = Next(timeout);
    if (!w || w->T != "sealed") return std::nullopt;
    auto in = OpenInner(k_, w->D);
    if (!in.ok()) return std::nullopt;
    return *in;
  }

 private:
  Bus& bus_;
  std::string hostID_;
  std::string sid_;
  identity::Identity keys_;
  SharedKey k_{};
  std::string challenge_;
  std::shared_ptr<Queue<Wire>> replies_ = std::make_shared<Queue<Wire>>(512);
  std::function<void()> unsub_;
};

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.ok()) << broker.Log();
    hostBus = NewBus({broker.TCPURL()});
    viewerBus = NewBus({broker.TCPURL()});
    ASSERT_TRUE(AllConnected({hostBus.get(), viewerBus.get()}));
  }
  void TearDown() override {
    if (unlisten) unlisten();
  }
  std::vector<std::unique_ptr<RawViewer>> rawViewers(size_t n) {
    std::vector<std::unique_ptr<RawViewer>> raws;
    for (size_t i = 0; i < n; ++i) raws.push_back(std::make_unique<RawViewer>(*viewerBus, host.ID()));
    return raws;
  }
  // Waits for `expect` key records among `raws` (each takes its key for later offers), then a
  // moment longer for any beyond; gives how many came.
  int keysFor(std::vector<std::unique_ptr<RawViewer>>& raws, size_t expect, bool waitForMore = true) {
    std::vector<bool> got(raws.size());
    size_t count = 0;
    auto deadline = SteadyClock::now() + 10s;
    while (count < expect && SteadyClock::now() < deadline) {
      for (size_t i = 0; i < raws.size(); ++i) {
        if (!got[i] && raws[i]->TakeKey(1ms)) got[i] = true, ++count;
      }
    }
    if (waitForMore) {
      std::this_thread::sleep_for(300ms);
      for (size_t i = 0; i < raws.size(); ++i) {
        if (!got[i] && raws[i]->TakeKey(1ms)) got[i] = true, ++count;
      }
    }
    return static_cast<int>(count);
  }
  void listen(const Clock& clock = SystemClock()) { unlisten = Listen(*hostBus, host, recorder.handler(), clock); }
  Result<std::string> call(const std::string& sdp = "offer-sdp", const std::string& password = "pw") {
    return Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "viewer", password, sdp);
  }

  // Whatever the host's handlers use is declared before the buses, which wait for the
  // handlers running when they close: the clock of listen(clock) outlives them all.
  Mosquitto broker;
  identity::Identity host = *identity::Generate();
  FakeClock clock;  // no time passes unless the test says so
  Recorder recorder;
  std::unique_ptr<Bus> hostBus, viewerBus;
  std::function<void()> unlisten;
};

// The largest offer an SDP reader takes: 256 candidates, every one a long IPv6 line.
std::string largestSDP(const std::string& tag) {
  std::string s = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=" + tag +
                  "\r\nt=0 0\r\na=group:BUNDLE 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  for (int i = 0; i < 256; ++i) {
    s += "a=candidate:" + std::to_string(4233069003u - i) + " 1 udp 2122262783 2001:db8:85a3:1234:5678:8a2e:" +
         std::to_string(1000 + i) + ":7334 " + std::to_string(50000 + i) +
         " typ host generation 0 network-id 2 network-cost 10\r\n";
  }
  return s;
}

TEST_F(Handshake, ViewerFindsHostAndBothTextsArriveIntact) {
  struct Case {
    const char* what;
    std::string offer, answer;
  } cases[] = {
      {"texts with every character JSON escapes", fakeSDP("offer", 30000), fakeSDP("answer", 25000)},
      {"the largest offer and answer", largestSDP("offer"), largestSDP("answer")},
  };
  for (const Case& c : cases) {
    Recorder big(c.answer);
    auto unlisten = Listen(*hostBus, host, big.handler());
    auto r = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "Zoë's laptop", "s3cret \"pw\"",
                  c.offer);
    unlisten();
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
    EXPECT_TRUE(*r == c.answer) << c.what;
    auto offers = big.Offers();
    ASSERT_EQ(offers.size(), 1u) << c.what;
    EXPECT_EQ(offers[0].ViewerName, "Zoë's laptop");
    EXPECT_EQ(offers[0].Password, "s3cret \"pw\"");
    EXPECT_TRUE(offers[0].SDP == c.offer) << c.what;
  }
}

TEST_F(Handshake, EveryRefusalReachesTheViewerWithItsText) {
  listen();
  struct Case {
    Error fromHandler;
    std::string reason, text;
  } cases[] = {
      {Reject("busy"), "busy", "that computer already has the maximum number of viewers"},
      {Reject("locked"), "locked",
       "too many wrong passwords \xE2\x80\x94 that computer is refusing connections for a few minutes"},
      {Reject("disabled"), "disabled", "that computer is not accepting remote connections"},
      {Reject("bad_password"), "bad_password", "wrong password"},
      {Reject("error"), "error", "that computer could not set up the connection"},
      {Reject("teapot"), "teapot", "that computer could not set up the connection"},
      // A refusal wrapped on its way out is still one; any other failure reads as "error".
      {Errorf("host: admission: %w", Reject("busy")), "busy", "that computer already has the maximum number of viewers"},
      {Error::New("rtc: no candidates"), "error", "that computer could not set up the connection"},
  };
  for (const auto& c : cases) {
    recorder.RejectWith(c.fromHandler);
    auto r = call();
    ASSERT_FALSE(r.ok()) << c.reason;
    const RejectError* rej = r.error().As<RejectError>();
    ASSERT_NE(rej, nullptr) << c.reason << ": " << r.error().Message();
    EXPECT_EQ(rej->Reason, c.reason);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST_F(Handshake, WorksAgainAfterTheBrokerRestarts) {
  listen();
  ASSERT_TRUE(call().ok());
  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return hostBus->Connected() == 0; }));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(AllConnected({hostBus.get(), viewerBus.get()}, 1, 40s));
  // The host subscribes again on reconnect, not when asked; give it a moment to be acknowledged.
  auto r = call();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "answer-sdp");
}

TEST_F(Handshake, NoHostMeansNoAnswer) {
  auto r = CallWithTimes(kQuick, Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "v", "pw", "sdp");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNoAnswer));
  EXPECT_EQ(r.error().Message(),
            "no answer \xE2\x80\x94 check the ID, and that the app is running there with remote access turned on");
  // The caller's deadline ends the wait with its own error.
  auto late = Call(Context::Background().WithTimeout(300ms), *viewerBus, host.ID(), "v", "pw", "sdp");
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().Message();
  // Without a broker the bus's own failure comes back.
  auto lonely = NewBus({});
  auto none = Call(Context::Background().WithTimeout(200ms), *lonely, host.ID(), "v", "pw", "sdp");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrUnreachable));
}

TEST_F(Handshake, KeyThatDoesNotYieldTheDialledIDIsIgnored) {
  // An impostor on the host's topic answers every hello with its own key.
  identity::Identity impostor = *identity::Generate();
  auto hellos = std::make_shared<std::atomic<int>>(0);
  auto unsub = hostBus->Subscribe(InboundTopic(host.ID()), [this, impostor, hellos](Bytes p) {
    auto w = DecodeWire(AsText(p));
    if (!w.ok() || w->T != "hello") return;
    ++*hellos;
    (void)hostBus->Publish(ReplyTopic(host.ID(), w->SID),
                           AsBytes(EncodeWire(Wire{.T = "key", .K = EncodeKey(impostor.Public), .C = "c"})));
    (void)hostBus->Publish(ReplyTopic(host.ID(), w->SID), AsBytes(EncodeWire(Wire{.T = "key", .K = "short", .C = "c"})));
  });
  auto r = CallWithTimes(kQuick, Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "v", "pw", "sdp");
  unsub();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNoAnswer)) << r.error().Message();
  // Four hellos went out, byte for byte the same, so the bus handled one.
  EXPECT_EQ(hellos->load(), 1);
}

TEST_F(Handshake, RepliesThatDoNotCountLeaveTheViewerWaiting) {
  // A stand-in host with the right key that answers only with what a viewer must ignore.
  struct Keys {
    std::mutex m;
    std::map<std::string, SharedKey> bySID;
  };
  auto keys = std::make_shared<Keys>();
  identity::Identity stranger = NewKeyPair();
  auto unsub = hostBus->Subscribe(InboundTopic(host.ID()), [this, keys, stranger](Bytes p) {
    auto w = DecodeWire(AsText(p));
    if (!w.ok()) return;
    std::string topic = ReplyTopic(host.ID(), w->SID);
    auto send = [&](const Wire& out) { (void)hostBus->Publish(topic, AsBytes(EncodeWire(out))); };
    if (w->T == "hello") {
      SharedKey k = *Precompute(*ParseKey(w->K), host.Private);
      {
        std::lock_guard<std::mutex> lk(keys->m);
        keys->bySID[w->SID] = k;
      }
      send(Wire{.T = "key", .K = EncodeKey(host.Public), .C = "challenge"});
      return;
    }
    SharedKey k;
    {
      std::lock_guard<std::mutex> lk(keys->m);
      k = keys->bySID[w->SID];
    }
    SharedKey wrong = *Precompute(stranger.Public, host.Private);
    send(Wire{.T = "sealed", .D = SealInner(wrong, {.T = "answer", .SID = w->SID, .SDP = "wrong key"})});
    send(Wire{.T = "sealed", .D = SealInner(k, {.T = "answer", .SID = RandomHex(16), .SDP = "other sid"})});
    send(Wire{.T = "sealed", .D = SealInner(k, {.T = "offer", .SID = w->SID, .SDP = "other kind"})});
    send(Wire{.T = "sealed", .D = "bm90IGEgYm94"});
    send(Wire{.T = "answer", .D = SealInner(k, {.T = "answer", .SID = w->SID, .SDP = "outer kind"})});
  });
  auto r = CallWithTimes(kQuick, Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "v", "pw", "sdp");
  unsub();
  ASSERT_FALSE(r.ok()) << *r;
  EXPECT_TRUE(r.error().Is(ErrStoppedResponding)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "that computer stopped responding during the handshake");
}

TEST_F(Handshake, HelloWithoutAProperSidOrKeyGetsNoAnswer) {
  listen();
  identity::Identity v = NewKeyPair();
  std::string key = EncodeKey(v.Public);
  struct Case {
    const char* what;
    std::string sid, k;
  } cases[] = {
      {"31-character sid", RandomHex(16).substr(1), key},
      {"33-character sid", RandomHex(16) + "a", key},
      {"31-byte key", RandomHex(16), Base64Encode(Bytes(31, 9))},
      {"33-byte key", RandomHex(16), Base64Encode(Bytes(33, 9))},
      {"key not base64", RandomHex(16), std::string(43, '!') + "="},
      {"no key", RandomHex(16), ""},
  };
  std::vector<std::unique_ptr<RawViewer>> raws;
  for (const auto& c : cases) {
    raws.push_back(std::make_unique<RawViewer>(*viewerBus, host.ID(), c.sid));
    raws.back()->Send(Wire{.T = "hello", .SID = c.sid, .K = c.k});
  }
  RawViewer good(*viewerBus, host.ID());
  ASSERT_TRUE(good.Greet());
  for (size_t i = 0; i < raws.size(); ++i) EXPECT_FALSE(raws[i]->Next(i == 0 ? 300ms : 1ms)) << cases[i].what;
}

TEST_F(Handshake, BurstOfHellosIsCutAtFortyThenRefillsAtTwentyPerSecond) {
  listen(clock);
  auto raws = rawViewers(41);
  for (auto& r : raws) r->Hello();
  EXPECT_EQ(keysFor(raws, 40), 40);

  clock.Advance(50ms);
  RawViewer next(*viewerBus, host.ID()), after(*viewerBus, host.ID());
  next.Hello();
  EXPECT_TRUE(next.Next());
  after.Hello();
  EXPECT_FALSE(after.Next(300ms));
}

TEST_F(Handshake, PendingTableHolds256AndMakesRoomAsEntriesExpire) {
  listen(clock);
  std::vector<std::unique_ptr<RawViewer>> all;
  for (int batch = 0; batch < 7; ++batch) {  // 6 x 40 + 16, 2 s apart so tokens refill
    if (batch > 0) clock.Advance(2s);
    auto raws = rawViewers(batch < 6 ? 40 : 16);
    for (auto& r : raws) r->Hello();
    ASSERT_EQ(keysFor(raws, raws.size(), false), static_cast<int>(raws.size())) << "batch " << batch;
    for (auto& r : raws) all.push_back(std::move(r));
  }
  clock.Advance(2s);
  RawViewer full(*viewerBus, host.ID());
  full.Hello();
  EXPECT_FALSE(full.Next(300ms));

  // The first 40 entries are now a minute old; the others are younger.
  clock.Advance(60s - 14s);
  all[0]->Offer(all[0]->GoodOffer());  // expired: dropped
  EXPECT_FALSE(all[0]->Answer(300ms));
  RawViewer room(*viewerBus, host.ID());
  EXPECT_TRUE(room.Greet());  // purges the expired ones
  all[255]->Offer(all[255]->GoodOffer());
  auto a = all[255]->Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->T, "answer");
  EXPECT_EQ(recorder.Offers().size(), 1u);
}

TEST_F(Handshake, WrongOffersAreDroppedAndTheHelloStaysUsableOnce) {
  listen();
  RawViewer v(*viewerBus, host.ID());
  ASSERT_TRUE(v.Greet());
  identity::Identity other = *identity::Generate();
  std::string otherChallenge = v.challenge();
  otherChallenge[0] = otherChallenge[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    Inner offer;
  } cases[] = {
      {"other host ID", [&] { auto o = v.GoodOffer(); o.To = other.ID(); return o; }()},
      {"wrong challenge", [&] { auto o = v.GoodOffer(); o.C = otherChallenge; return o; }()},
      {"challenge prefix", [&] { auto o = v.GoodOffer(); o.C = v.challenge().substr(0, 31); return o; }()},
      {"no challenge", [&] { auto o = v.GoodOffer(); o.C = ""; return o; }()},
      {"other sid inside", [&] { auto o = v.GoodOffer(); o.SID = RandomHex(16); return o; }()},
      {"other kind", [&] { auto o = v.GoodOffer(); o.T = "answer"; return o; }()},
  };
  for (const auto& c : cases) v.Offer(c.offer);
  // Sealed under a key the host never saw.
  identity::Identity stranger = NewKeyPair();
  SharedKey wrong = *Precompute(host.Public, stranger.Private);
  v.Send(Wire{.T = "sealed", .SID = v.sid(), .D = SealInner(wrong, v.GoodOffer())});
  EXPECT_FALSE(v.Next(400ms));
  EXPECT_TRUE(recorder.Offers().empty());

  std::string sealed = v.Sealed(v.GoodOffer());
  v.Send(Wire{.T = "sealed", .SID = v.sid(), .D = sealed});
  auto a = v.Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->T, "answer");
  EXPECT_EQ(a->SID, v.sid());
  EXPECT_EQ(a->SDP, "answer-sdp");
  // A replay in other outer bytes (so the bus does not take it for a copy), and a freshly
  // sealed second offer, both find the hello used up.
  v.SendRaw(R"({"sid":")" + v.sid() + R"(","t":"sealed","d":")" + sealed + R"("})");
  v.Offer(v.GoodOffer());
  EXPECT_FALSE(v.Next(400ms));
  ASSERT_EQ(recorder.Offers().size(), 1u);
  EXPECT_EQ(recorder.Offers()[0].ViewerName, "raw");
  EXPECT_EQ(recorder.Offers()[0].Password, "pw");
}

TEST_F(Handshake, BadInputNeitherCrashesNorBlocksTheHost) {
  // Each offer takes a while to decide; junk is served meanwhile on other tasks.
  // The handler and the change callback may still run after the body returned: what they
  // touch is their own.
  unlisten = Listen(*hostBus, host, [answer = Recorder().handler()](const Offer& o) -> Result<std::string> {
    std::this_thread::sleep_for(200ms);
    return answer(o);
  });
  auto changes = std::make_shared<std::atomic<int>>(0);
  hostBus->OnChange([changes] { ++*changes; });
  RawViewer v(*viewerBus, host.ID());
  ASSERT_TRUE(v.Greet());
  // As large as the bus hands on (it drops larger ones), and as deep as that allows.
  std::string big(kMaxPayload, 'x');
  std::string bigD(kMaxPayload - 200, 'x');
  std::string deep = std::string(kMaxPayload / 2, '[') + std::string(kMaxPayload / 2, ']');
  std::vector<std::string> junk = {
      "", "{", "[]", "null", "42", "\"hello\"", R"({"t":5})", R"({"t":"hello"})", "\xff\xfe",
      R"({"t":"hello","sid":")" + RandomHex(16) + R"(","k":7})",
      big,
      deep,
      // A good hello but for an unknown field nested too deep: answered, it would reach v.
      R"({"t":"hello","sid":")" + v.sid() + R"(","k":")" + EncodeKey(v.keys().Public) + R"(","x":)" +
          std::string(100, '[') + std::string(100, ']') + "}",
      EncodeWire(Wire{.T = "sealed", .SID = v.sid(), .D = bigD}),
      EncodeWire(Wire{.T = "sealed", .SID = v.sid(), .D = "not base64!"}),
      EncodeWire(Wire{.T = "sealed", .SID = v.sid(), .D = Base64Encode(Bytes(39, 1))}),
      EncodeWire(Wire{.T = "sealed", .SID = v.sid(), .D = Base64Encode(Bytes(100, 1))}),
      EncodeWire(Wire{.T = "sealed", .SID = v.sid(), .D = v.Sealed({.T = "offer"}) + "AAAA"}),
      EncodeWire(Wire{.T = "sealed", .SID = v.sid()}),
      EncodeWire(Wire{.T = "sealed", .SID = RandomHex(16), .D = v.Sealed(v.GoodOffer())}),
      EncodeWire(Wire{.T = "bye", .SID = v.sid()}),
  };
  for (const auto& j : junk) v.SendRaw(j);
  // Boxes that open but hold no offer record.
  for (const char* plain : {"not json", "[1,2]", R"({"t":["offer"]})", ""}) {
    v.Send(Wire{.T = "sealed", .SID = v.sid(), .D = v.SealText(plain)});
  }
  // Hellos whose sid cannot name a topic the host may publish to.
  std::string key = EncodeKey(v.keys().Public);
  for (const char* sid : {"#", "+", "\\u0001", "\\u0000", "a/+/b"}) {
    std::string s = sid;
    std::string padded = s + std::string(32 - (s.find("\\u") == 0 ? 1 : s.size()), '0');
    v.SendRaw(R"({"t":"hello","sid":")" + padded + R"(","k":")" + key + R"("})");
  }
  EXPECT_FALSE(v.Next(300ms));

  // The host still serves: the pending hello takes its offer, and a real viewer gets through.
  v.Offer(v.GoodOffer());
  auto a = v.Answer();
  ASSERT_TRUE(a) << broker.Log();
  EXPECT_EQ(a->T, "answer");
  auto r = call();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(hostBus->Connected(), 1);
  EXPECT_EQ(changes->load(), 0);  // the broker never dropped the host for what it was sent
}

// Host and viewer meet as long as they share one working broker.
struct Topology {
  const char* name;
  std::vector<int> hostOn, viewerOn;
  int down;  // a broker that is stopped, or -1
};

class HandshakeBrokers : public ::testing::TestWithParam<Topology> {};

TEST_P(HandshakeBrokers, ViewerReachesHost) {
  const Topology& t = GetParam();
  Mosquitto brokers[2];
  ASSERT_TRUE(brokers[0].ok() && brokers[1].ok());
  if (t.down >= 0) brokers[t.down].Stop();
  auto urls = [&](const std::vector<int>& which) {
    std::vector<std::string> u;
    for (int i : which) u.push_back(brokers[i].TCPURL());
    return u;
  };
  auto live = [&](const std::vector<int>& which) {
    return static_cast<int>(std::count_if(which.begin(), which.end(), [&](int i) { return i != t.down; }));
  };
  auto hostBus = NewBus(urls(t.hostOn)), viewerBus = NewBus(urls(t.viewerOn));
  ASSERT_TRUE(AllConnected({hostBus.get()}, live(t.hostOn)) && AllConnected({viewerBus.get()}, live(t.viewerOn)));
  identity::Identity host = *identity::Generate();
  Recorder recorder("the answer");
  auto unlisten = Listen(*hostBus, host, recorder.handler());
  std::string offer = fakeSDP("offer", 20000);
  auto r = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "viewer", "pw", offer);
  unlisten();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "the answer");
  // Through two brokers the offer still reaches the handler once.
  auto offers = recorder.Offers();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_TRUE(offers[0].SDP == offer);
}

INSTANTIATE_TEST_SUITE_P(All, HandshakeBrokers,
                         ::testing::Values(Topology{"BothThroughTwo", {0, 1}, {0, 1}, -1},
                                           Topology{"OneOfTwoDown", {0, 1}, {0, 1}, 1},
                                           Topology{"OneShared", {0}, {1, 0}, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandshakeTransports, OverTLSAndSecureWebSocket) {
  Mosquitto broker(MosquittoOptions{.tls = true, .websockets = true});
  ASSERT_TRUE(broker.ok()) << broker.Log();
  BusOptions trust{.TrustStore = broker.CAFile()};
  auto hostBus = NewBus({broker.WSSURL()}, {}, trust), viewerBus = NewBus({broker.TLSURL()}, {}, trust);
  ASSERT_TRUE(AllConnected({hostBus.get(), viewerBus.get()}));
  identity::Identity host = *identity::Generate();
  std::string answer = fakeSDP("answer", 12000);
  Recorder recorder(answer);
  auto unlisten = Listen(*hostBus, host, recorder.handler());
  std::string offer = fakeSDP("offer", 12000);
  auto r = Call(Context::Background().WithTimeout(30s), *viewerBus, host.ID(), "viewer", "pw", offer);
  unlisten();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r == answer);
  ASSERT_EQ(recorder.Offers().size(), 1u);
  EXPECT_TRUE(recorder.Offers()[0].SDP == offer);
}

TEST(HandshakeProcesses, ViewerReachesAHostInAnotherProcess) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  test::TempDir dir;
  identity::Identity host = *identity::Generate();
  std::string answer = fakeSDP("answer from afar", 30000);
  test::WriteFile(dir / "answer.sdp", answer);
  test::Child peer({test::BuiltProgram("rendezvous_peer"), broker.TCPURL(), "", Base64Encode(host.Private),
                    "right password", dir.path()},
                   {}, dir / "peer.log");
  ASSERT_TRUE(Eventually([&] { return test::ReadFile(dir / "peer.log").find("listening") != std::string::npos; }, 20s))
      << test::ReadFile(dir / "peer.log");

  auto viewerBus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({viewerBus.get()}));
  std::string offer = fakeSDP("offer from here", 30000);
  auto ctx = Context::Background().WithTimeout(30s);
  auto r = Call(ctx, *viewerBus, host.ID(), "viewer", "right password", offer);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(*r == answer);
  EXPECT_TRUE(test::ReadFile(dir / "offer.sdp") == offer);
  auto wrong = Call(ctx, *viewerBus, host.ID(), "viewer", "wrong password", offer);
  ASSERT_FALSE(wrong.ok());
  ASSERT_NE(wrong.error().As<RejectError>(), nullptr) << wrong.error().Message();
  EXPECT_EQ(wrong.error().Message(), "wrong password");
  EXPECT_EQ(peer.Stop(), 0);
}

}  // namespace
}  // namespace qm::rendezvous
