#include "host/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "rendezvous/bus.h"
#include "rendezvous/testing.h"
#include "rtc/peer.h"
#include "rtc/pipe.h"
#include "rtc/testing.h"
#include "support/eventually.h"
#include "support/fake_broker.h"
#include "support/host_desk.h"
#include "support/log_lines.h"
#include "support/mosquitto.h"

namespace qm::host {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// A real offer from a real peer, made once: the admitted path answers it.
const std::string& OfferSDP() {
  static const std::string sdp = [] {
    auto o = rtc::Offer(rtc::Config{});
    if (!o.ok()) return std::string();
    o->peer->Close();
    return o->sdp;
  }();
  return sdp;
}

// "" for an answer, the refusal's reason, or "error: <message>" for any other failure.
std::string Outcome(const Result<std::string>& r) {
  if (r.ok()) return r->rfind("v=0", 0) == 0 ? "" : "answer without SDP";
  if (const auto* rej = r.error().As<rendezvous::RejectError>()) return rej->Reason;
  return "error: " + r.error().Message();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_FALSE(OfferSDP().empty());
  }

  void Make(rendezvous::Bus* bus = nullptr, const std::function<void(Options&)>& tweak = {}) {
    Options o;
    o.Identity = *identity::Generate();
    o.Bus = bus;
    o.Password = [this] {
      std::lock_guard<std::mutex> lk(mu);
      return password;
    };
    o.AllowInput = [] { return true; };
    o.Hostname = "desk";
    o.Logf = logs.logf();
    o.Clock = &desk.clock;
    o.Seams = desk.Seams();
    if (tweak) tweak(o);
    host = std::make_unique<Host>(o);
    host->OnChange([this] { changes++; });
  }

  std::string Try(const std::string& pw, const std::string& name = "Laptop") {
    return Outcome(host->handle(rendezvous::Offer{name, pw, OfferSDP()}));
  }

  void SetPassword(std::string pw) {
    std::lock_guard<std::mutex> lk(mu);
    password = std::move(pw);
  }

  test::HostDesk desk;
  test::LogLines logs;
  std::mutex mu;
  std::string password = "right-pass-1";
  std::atomic<int> changes{0};
  std::unique_ptr<Host> host;
};

TEST_F(HostTest, RefusesAsDisabledUnlessAccepting) {
  Make();
  EXPECT_EQ(Try("right-pass-1"), "disabled");
  host->Start();
  EXPECT_TRUE(logs.Has("host: accepting connections as " + identity::FormatID(host->options().Identity.ID())));
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(Try("right-pass-1"), "");
  host->Stop();
  EXPECT_EQ(changes.load(), 2);
  EXPECT_EQ(Try("right-pass-1"), "disabled");
  // A refusal as disabled is not a wrong password.
  EXPECT_EQ(logs.CountPrefix("host: wrong password"), 0);
}

TEST_F(HostTest, EmptyPasswordAdmitsNobodyAndCountsTowardsTheLock) {
  SetPassword("");
  Make();
  host->Start();
  for (int i = 0; i < 5; i++) EXPECT_EQ(Try(""), "bad_password") << i;
  EXPECT_EQ(logs.CountPrefix("host: too many wrong passwords"), 1);
  EXPECT_EQ(Try(""), "locked");
}

TEST_F(HostTest, RightPasswordClearsTheFailures) {
  Make();
  host->Start();
  for (int i = 0; i < 4; i++) EXPECT_EQ(Try("wrong"), "bad_password");
  EXPECT_EQ(Try("right-pass-1"), "");
  // Counting starts again from one: four more wrong ones do not lock.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Try("wrong"), "bad_password");
  EXPECT_EQ(Try("right-pass-1"), "");
  EXPECT_EQ(logs.CountPrefix("host: too many"), 0);
  EXPECT_EQ(logs.Count("host: wrong password from \"Laptop\""), 8);
}

TEST_F(HostTest, FifthWrongPasswordLocksForFiveMinutes) {
  Make();
  host->Start();
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(Try("wrong"), "bad_password");
    desk.clock.Advance(1min);
  }
  WallTime until = desk.clock.WallNow() + 5min;
  EXPECT_EQ(Try("right-pass-1x"), "bad_password");  // the fifth itself is a wrong password
  EXPECT_TRUE(logs.Has("host: too many wrong passwords; refusing connections until " + kitchenTime(until)))
      << logs.Text();
  EXPECT_EQ(Try("right-pass-1"), "locked");
  EXPECT_EQ(Try("wrong"), "locked");
  desk.clock.Advance(5min - 1ms);
  EXPECT_EQ(Try("right-pass-1"), "locked");
  EXPECT_EQ(logs.CountPrefix("host: wrong password"), 5);  // locked offers do not count
  desk.clock.Advance(1ms);
  // Open again with an empty failure list: four wrong ones and the right one get through.
  for (int i = 0; i < 4; i++) EXPECT_EQ(Try("wrong"), "bad_password");
  EXPECT_EQ(Try("right-pass-1"), "");
}

TEST_F(HostTest, WrongPasswordsSixMinutesApartNeverLock) {
  Make();
  host->Start();
  for (int i = 0; i < 12; i++) {
    EXPECT_EQ(Try("wrong"), "bad_password") << i;
    desk.clock.Advance(6min);
  }
  EXPECT_EQ(Try("right-pass-1"), "");
}

TEST_F(HostTest, CleansTheNameBeforeUsingIt) {
  Make();
  host->Start();
  Try("wrong", "\x01  Bob's PC \x7f\t");
  Try("wrong", " \x02\x1f ");
  EXPECT_TRUE(logs.Has("host: wrong password from \"Bob's PC\"")) << logs.Text();
  EXPECT_TRUE(logs.Has("host: wrong password from \"Unknown computer\"")) << logs.Text();
}

TEST_F(HostTest, AnOfferThatCannotBeAnsweredIsAnError) {
  Make();
  host->Start();
  auto r = host->handle(rendezvous::Offer{"Laptop", "right-pass-1", "not an offer"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().As<rendezvous::RejectError>(), nullptr);
  EXPECT_EQ(logs.CountPrefix("host: cannot answer \"Laptop\": "), 1) << logs.Text();
}

// A Host torn down while its handler is inside an offer (held there in the RTC option, which
// is read after the password was accepted) waits for the handler before it goes.
TEST_F(HostTest, GoesOnlyAfterTheOfferItIsHandling) {
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  auto hostBus = rendezvous::NewBus({broker.TCPURL()}), viewerBus = rendezvous::NewBus({broker.TCPURL()});
  ASSERT_TRUE(rendezvous::testing::AllConnected({hostBus.get(), viewerBus.get()}));
  Signal inside, letGo;
  struct Releaser {
    Signal& s;
    ~Releaser() { s.Close(); }
  } releaser{letGo};
  Make(hostBus.get(), [&](Options& o) {
    o.RTC = [inside, letGo]() mutable {  // copies: the handler may outlive the body
      inside.Close();
      letGo.Wait();
      return rtc::Config{};
    };
  });
  host->Start();
  const std::string id = host->options().Identity.ID();
  std::thread viewer([&] {
    (void)rendezvous::Call(Context::Background().WithTimeout(30s), *viewerBus, id, "Laptop", "right-pass-1", OfferSDP());
  });
  struct Joiner {
    std::thread& t;
    ~Joiner() {
      if (t.joinable()) t.join();
    }
  } joinViewer{viewer};
  ASSERT_TRUE(inside.WaitFor(20s)) << logs.Text();

  std::atomic<bool> gone{false};
  std::thread destroyer([&] {
    host.reset();
    gone = true;
  });
  Joiner joinDestroyer{destroyer};
  // The change step at the end of Stop: the destructor is past it, at its wait.
  ASSERT_TRUE(Eventually([&] { return changes.load() == 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(gone.load()) << "the Host went while its handler was inside an offer";
  letGo.Close();
  destroyer.join();
  EXPECT_TRUE(gone.load());
  // The handler ran to its end on a live Host: the answer it went on to make was cut short by
  // the Host's end.
  EXPECT_TRUE(logs.Has("host: cannot answer \"Laptop\": canceled")) << logs.Text();
}

// A Host that goes while an answer is gathering (a name lookup that hangs keeps it there, far
// short of the gathering limit) ends that answer at once instead of waiting for the limit.
TEST_F(HostTest, GoingStopsTheGatheringOfAnAnswer) {
  std::jthread destroyer;  // joined last, once the lookup has let go of the answer
  rtc::testing::HangingLookup lookup(60s);
  test::Mosquitto broker;
  ASSERT_TRUE(broker.ok()) << broker.Log();
  auto hostBus = rendezvous::NewBus({broker.TCPURL()}), viewerBus = rendezvous::NewBus({broker.TCPURL()});
  ASSERT_TRUE(rendezvous::testing::AllConnected({hostBus.get(), viewerBus.get()}));
  Make(hostBus.get(), [](Options& o) {
    o.RTC = [] { return rtc::Config{{rtc::testing::HangingLookup::Server()}, false}; };
  });
  host->Start();
  const std::string id = host->options().Identity.ID();
  std::jthread viewer([&] {
    (void)rendezvous::CallWithTimes({.answer = 10s}, Context::Background().WithTimeout(30s), *viewerBus, id, "Laptop",
                                    "right-pass-1", OfferSDP());
  });
  ASSERT_TRUE(Eventually([&] { return lookup.Asked() > 0; }, 20s)) << logs.Text();

  Signal gone;
  destroyer = std::jthread([this, gone]() mutable {
    host.reset();
    gone.Close();
  });
  EXPECT_TRUE(gone.WaitFor(20s)) << "the Host waited for the answer's gathering";
  EXPECT_TRUE(Eventually([&] { return logs.Has("host: cannot answer \"Laptop\": canceled"); })) << logs.Text();
}

// Sessions on in-memory connections, each served on a thread of its own.
class Viewers {
 public:
  explicit Viewers(Host& h) : h_(h) {}
  ~Viewers() {
    for (auto& c : ends_) c->Close();
    for (auto& t : threads_) t.join();
  }
  // The viewer's end of a new connection that the host serves.
  std::shared_ptr<rtc::Conn> Connect(const std::string& name) {
    auto [host, viewer] = rtc::Pipe();
    ends_.push_back(viewer);
    threads_.emplace_back([this, name, host = host] { h_.serveConn(name, host); });
    return viewer;
  }

 private:
  Host& h_;
  std::vector<std::shared_ptr<rtc::Conn>> ends_;
  std::vector<std::thread> threads_;
};

TEST_F(HostTest, AFifthViewerIsBusyAndAFifthChannelIsClosed) {
  Make();
  host->Start();
  Viewers v(*host);
  std::vector<std::shared_ptr<rtc::Conn>> ends;
  // One after another, so that the session numbers follow the names.
  for (size_t i = 1; i <= 4; i++) {
    ends.push_back(v.Connect("viewer " + std::to_string(i)));
    ASSERT_TRUE(Eventually([&] { return host->Sessions().size() == i; }));
  }
  auto list = host->Sessions();
  for (size_t i = 0; i < list.size(); i++) {
    EXPECT_EQ(list[i].ID, i + 1);
    EXPECT_EQ(list[i].Viewer, "viewer " + std::to_string(i + 1));
  }
  EXPECT_TRUE(logs.Has("host: \"viewer 1\" connected ()")) << logs.Text();

  EXPECT_EQ(Try("right-pass-1"), "busy");
  auto fifth = v.Connect("viewer 5");
  EXPECT_TRUE(fifth->Done().WaitFor(5s));
  EXPECT_EQ(host->Sessions().size(), 4u);
  for (auto& e : ends) EXPECT_FALSE(e->Done().Closed());

  // Kicking ends that one session only; unknown numbers are ignored.
  host->Kick(99);
  host->Kick(2);
  EXPECT_TRUE(ends[1]->Done().WaitFor(5s));
  ASSERT_TRUE(Eventually([&] { return host->Sessions().size() == 3; }));
  EXPECT_EQ(host->Sessions()[1].ID, 3u);
  EXPECT_TRUE(Eventually([&] { return logs.Has("host: \"viewer 2\" disconnected"); }));
  EXPECT_EQ(Try("right-pass-1"), "");

  // Stop ends every session, and a channel that opens afterwards is closed at once.
  host->Stop();
  for (auto& e : ends) EXPECT_TRUE(e->Done().WaitFor(5s));
  EXPECT_TRUE(Eventually([&] { return host->Sessions().empty(); }));
  auto late = v.Connect("late");
  EXPECT_TRUE(late->Done().WaitFor(5s));
  EXPECT_TRUE(host->Sessions().empty());
}

// Start against a broker that holds its subscription acknowledgements, so Start waits inside
// Listen for as long as the test likes.
class HostStartTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ASSERT_TRUE(broker.ok());
    bus = rendezvous::NewBus({broker.URL()});
    ASSERT_FALSE(bus->WaitConnected(Context::Background().WithTimeout(10s)));
    Make(bus.get());
    topic = "quillomar/v1/" + host->options().Identity.ID() + "/in";
  }
  void TearDown() override {
    broker.ReleaseSubAcks();
    host.reset();
  }
  int count(const std::vector<std::string>& topics) { return int(std::count(topics.begin(), topics.end(), topic)); }

  test::FakeBroker broker;
  std::unique_ptr<rendezvous::Bus> bus;
  std::string topic;
};

TEST_F(HostStartTest, StartTwiceListensOnce) {
  broker.HoldSubAcks();
  std::thread first([&] { host->Start(); });
  ASSERT_TRUE(Eventually([&] { return count(broker.Subscribed()) == 1; }));
  host->Start();  // starting already: returns at once
  // While subscribing, offers are handled already.
  EXPECT_EQ(Try("right-pass-1"), "");
  broker.ReleaseSubAcks();
  first.join();
  host->Start();
  EXPECT_EQ(logs.CountPrefix("host: accepting connections as "), 1);
  EXPECT_EQ(count(broker.Subscribed()), 1);
  host->Stop();
  EXPECT_TRUE(Eventually([&] { return count(broker.Unsubscribed()) == 1; }));
}

TEST_F(HostStartTest, StopDuringStartUndoesTheSubscription) {
  broker.HoldSubAcks();
  std::thread start([&] { host->Start(); });
  ASSERT_TRUE(Eventually([&] { return count(broker.Subscribed()) == 1; }));
  host->Stop();
  EXPECT_EQ(Try("right-pass-1"), "disabled");
  broker.ReleaseSubAcks();
  start.join();
  EXPECT_TRUE(Eventually([&] { return count(broker.Unsubscribed()) == 1; }));
  EXPECT_EQ(Try("right-pass-1"), "disabled");
  EXPECT_EQ(logs.CountPrefix("host: accepting connections"), 0);
  // Not left half-started: a later Start listens again.
  host->Start();
  EXPECT_EQ(count(broker.Subscribed()), 2);
  EXPECT_EQ(Try("right-pass-1"), "");
}

}  // namespace
}  // namespace qm::host
