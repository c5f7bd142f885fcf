#include "rendezvous/bus.h"

#include <MQTTAsync.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/queue.h"
#include "rendezvous/testing.h"
#include "support/fake_broker.h"
#include "support/log_lines.h"
#include "support/mosquitto.h"

namespace qm::rendezvous {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::LogLines;
using test::Mosquitto;
using test::MosquittoOptions;
using testing::AllConnected;

// Received payloads of one topic, in a queue the test can wait on.
struct Inbox {
  std::shared_ptr<Queue<Bytes>> q = std::make_shared<Queue<Bytes>>(1024);
  Bus::MessageHandler handler() {
    return [q = q](Bytes p) { q->TryPut(std::move(p)); };
  }
  std::optional<Bytes> Next(std::chrono::milliseconds timeout = 5s) { return q->GetUntil(After(timeout)); }
};

// Threads of this process right now.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Publishes messages at QoS 1, in order, as any MQTT client may: past the bus's own checks.
bool rawPublish(const std::string& url, const std::string& topic, const std::vector<Bytes>& payloads) {
  MQTTAsync client = nullptr;
  if (MQTTAsync_create(&client, url.c_str(), "quillomar-test-raw", MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
      MQTTASYNC_SUCCESS) {
    return false;
  }
  struct Step {
    Queue<bool> done{1};
    static void ok(void* c, MQTTAsync_successData*) { static_cast<Step*>(c)->done.TryPut(true); }
    static void failed(void* c, MQTTAsync_failureData*) { static_cast<Step*>(c)->done.TryPut(false); }
    bool wait() { return done.GetUntil(After(10s)).value_or(false); }
  };
  Step connected, sent;  // one message at a time
  MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
  co.cleansession = 1;
  co.onSuccess = &Step::ok;
  co.onFailure = &Step::failed;
  co.context = &connected;
  bool ok = MQTTAsync_connect(client, &co) == MQTTASYNC_SUCCESS && connected.wait();
  if (ok) {
    for (const Bytes& payload : payloads) {
      MQTTAsync_message m = MQTTAsync_message_initializer;
      m.payload = const_cast<uint8_t*>(payload.data());
      m.payloadlen = static_cast<int>(payload.size());
      m.qos = 1;
      MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
      ro.onSuccess = &Step::ok;
      ro.onFailure = &Step::failed;
      ro.context = &sent;
      ok = ok && MQTTAsync_sendMessage(client, topic.c_str(), &m, &ro) == MQTTASYNC_SUCCESS && sent.wait();
    }
    Step gone;
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.onSuccess = &Step::ok;
    d.onFailure = &Step::failed;
    d.context = &gone;
    if (MQTTAsync_disconnect(client, &d) == MQTTASYNC_SUCCESS) gone.wait();
  }
  MQTTAsync_destroy(&client);
  return ok;
}

Bytes binaryPayload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + i / 7) & 0xff);
  return b;
}

TEST(Bus, WithoutBrokersNothingConnectsAndEveryUseSaysSo) {
  auto bus = NewBus({});
  EXPECT_EQ(bus->Connected(), 0);
  Error pub = bus->Publish("t", AsBytes("x"));
  EXPECT_TRUE(pub.Is(ErrUnreachable));
  EXPECT_EQ(pub.Message(), "cannot reach the rendezvous service \xE2\x80\x94 check your internet connection");
  auto start = SteadyClock::now();
  Error wait = bus->WaitConnected(Context::Background().WithTimeout(250ms));
  EXPECT_TRUE(wait.Is(ErrUnreachable)) << wait.Message();
  EXPECT_GE(SteadyClock::now() - start, 240ms);
  // A cancelled wait reports the same text, not the cancellation.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_TRUE(bus->WaitConnected(ctx).Is(ErrUnreachable));
  // Subscribing with no broker neither waits nor fails.
  auto unsub = bus->Subscribe("t", [](Bytes) {});
  unsub();
}

TEST(Bus, UnusableURLGivesABusThatNeverConnects) {
  LogLines log;
  auto bus = NewBus({"gopher://127.0.0.1:1"}, log.logf());
  EXPECT_TRUE(log.HasPrefix("rendezvous: gopher://127.0.0.1:1: "));
  EXPECT_TRUE(bus->Publish("t", AsBytes("x")).Is(ErrUnreachable));
}

struct Transport {
  const char* name;
  std::string (Mosquitto::*url)() const;
  size_t largest;
};

class BusTransport : public ::testing::TestWithParam<Transport> {};

// Every transport carries binary and large payloads intact both ways, checks the broker's
// certificate against the given trust store, and logs its connection. The other end is on
// plain TCP: the MQTT client library keeps WebSocket frame state for the whole process, so two
// WebSocket connections in one process can mix up messages that span several frames.
TEST_P(BusTransport, CarriesPayloadsIntactBothWays) {
  Mosquitto broker(MosquittoOptions{.tls = true, .websockets = true});
  ASSERT_TRUE(broker.ok()) << broker.Log();
  std::string url = (broker.*GetParam().url)();
  for (bool outbound : {false, true}) {
    LogLines log;
    auto tested = NewBus({url}, log.logf(), BusOptions{.TrustStore = broker.CAFile()});
    auto other = NewBus({broker.TCPURL()});
    ASSERT_TRUE(AllConnected({tested.get(), other.get()})) << broker.Log();
    // The line is written just after the client counts as connected.
    EXPECT_TRUE(Eventually([&] { return log.Has("rendezvous: connected to " + url); })) << log.Text();
    Bus& from = outbound ? *tested : *other;
    Bus& to = outbound ? *other : *tested;
    Inbox inbox;
    auto unsub = to.Subscribe("quillomar/test/payloads", inbox.handler());
    for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(4100), GetParam().largest}) {
      Bytes p = binaryPayload(n);
      ASSERT_FALSE(from.Publish("quillomar/test/payloads", p));
      auto got = inbox.Next();
      ASSERT_TRUE(got) << "size " << n << (outbound ? " out" : " in");
      EXPECT_TRUE(*got == p) << "size " << n << (outbound ? " out" : " in");
    }
    unsub();
  }
}

INSTANTIATE_TEST_SUITE_P(All, BusTransport,
                         // The broker's WebSocket listener sends 4 KiB per turn of its 100 ms loop,
                         // so the largest payloads are left to the other transports.
                         ::testing::Values(Transport{"TCP", &Mosquitto::TCPURL, kMaxPayload},
                                           Transport{"TLS", &Mosquitto::TLSURL, kMaxPayload},
                                           Transport{"WSS", &Mosquitto::WSSURL, 20000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bus, TLSAcceptsOnlyTrustedCertificatesForTheBrokersName) {
  test::TestCA ca, other;
  ASSERT_TRUE(ca.ok() && other.ok());
  Mosquitto broker(MosquittoOptions{.tls = true, .websockets = true, .ca = &ca});
  Mosquitto misnamed(MosquittoOptions{.tls = true, .ca = &ca, .serverNames = "DNS:broker.example.invalid"});
  ASSERT_TRUE(broker.ok() && misnamed.ok()) << broker.Log() << misnamed.Log();
  // "tls://" is the same as "ssl://".
  std::string tlsURL = "tls://127.0.0.1:" + std::to_string(broker.tlsPort());
  auto trusting = NewBus({tlsURL, broker.WSSURL()}, {}, BusOptions{.TrustStore = ca.CertFile()});
  // The system store and a store of another CA refuse the broker's certificate, and the right
  // CA refuses a certificate for another name.
  auto system = NewBus({broker.TLSURL(), broker.WSSURL()});
  auto stranger = NewBus({broker.TLSURL(), broker.WSSURL()}, {}, BusOptions{.TrustStore = other.CertFile()});
  auto wrongName = NewBus({misnamed.TLSURL()}, {}, BusOptions{.TrustStore = ca.CertFile()});
  EXPECT_TRUE(AllConnected({trusting.get()}, 2));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(system->Connected(), 0);
  EXPECT_EQ(stranger->Connected(), 0);
  EXPECT_EQ(wrongName->Connected(), 0);
}

TEST(Bus, MessageThroughTwoBrokersIsHandledOnce) {
  Mosquitto one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  auto host = NewBus({one.TCPURL(), two.TCPURL()});
  auto viewer = NewBus({one.TCPURL(), two.TCPURL()});
  ASSERT_TRUE(AllConnected({host.get(), viewer.get()}, 2));

  auto calls = std::make_shared<std::atomic<int>>(0);  // a late delivery may outlive the body
  Inbox inbox;
  auto h = inbox.handler();
  auto unsub = host->Subscribe("quillomar/test/dedup", [calls, h](Bytes p) {
    ++*calls;
    h(std::move(p));
  });
  auto other = host->Subscribe("quillomar/test/dedup2", inbox.handler());
  ASSERT_FALSE(viewer->Publish("quillomar/test/dedup", AsBytes("once")));
  ASSERT_TRUE(inbox.Next());
  // The same payload again on the same topic is suppressed; on another topic it is new.
  ASSERT_FALSE(viewer->Publish("quillomar/test/dedup", AsBytes("once")));
  ASSERT_FALSE(viewer->Publish("quillomar/test/dedup2", AsBytes("once")));
  ASSERT_FALSE(viewer->Publish("quillomar/test/dedup", AsBytes("twice")));
  ASSERT_TRUE(inbox.Next());
  ASSERT_TRUE(inbox.Next());
  EXPECT_FALSE(inbox.Next(400ms));
  EXPECT_EQ(calls->load(), 2);
}

TEST(Bus, SecondSubscribeReplacesTheFirstHandler) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto bus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get()}));
  Inbox first, second;
  auto unsub1 = bus->Subscribe("quillomar/test/replace", first.handler());
  auto unsub2 = bus->Subscribe("quillomar/test/replace", second.handler());
  ASSERT_FALSE(bus->Publish("quillomar/test/replace", AsBytes("m")));
  EXPECT_TRUE(second.Next());
  EXPECT_FALSE(first.Next(300ms));
}

TEST(Bus, UnsubscribedTopicIsNoLongerHandled) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto bus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get()}));
  Inbox inbox, probe;
  auto unsub = bus->Subscribe("quillomar/test/unsub", inbox.handler());
  auto keep = bus->Subscribe("quillomar/test/probe", probe.handler());
  unsub();
  ASSERT_FALSE(bus->Publish("quillomar/test/unsub", AsBytes("gone")));
  ASSERT_FALSE(bus->Publish("quillomar/test/probe", AsBytes("here")));
  EXPECT_TRUE(probe.Next());
  EXPECT_FALSE(inbox.Next(300ms));
}

TEST(Bus, EachDeliveryRunsOnATaskOfItsOwn) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto bus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get()}));
  // The first handler waits for the second one: with deliveries in turn this never ends. What
  // the handlers touch is theirs, as the first may still wait when the body returns.
  Signal second;
  auto firstDone = std::make_shared<std::atomic<bool>>(false);
  auto a = bus->Subscribe("quillomar/test/a", [second, firstDone](Bytes) { *firstDone = second.WaitFor(5s); });
  auto b = bus->Subscribe("quillomar/test/b", [second](Bytes) mutable { second.Close(); });
  ASSERT_FALSE(bus->Publish("quillomar/test/a", AsBytes("1")));
  ASSERT_FALSE(bus->Publish("quillomar/test/b", AsBytes("2")));
  EXPECT_TRUE(Eventually([&] { return firstDone->load(); }));
}

TEST(Bus, PayloadsOverTheLimitAreNeitherSentNorHandled) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  LogLines log;
  auto bus = NewBus({broker.TCPURL()}, log.logf());
  ASSERT_TRUE(AllConnected({bus.get()}));
  Inbox inbox;
  auto unsub = bus->Subscribe("quillomar/test/big", inbox.handler());

  Error e = bus->Publish("quillomar/test/big", binaryPayload(kMaxPayload + 1));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Is(ErrUnreachable));
  EXPECT_EQ(e.Message(), "rendezvous: a message of 65537 bytes is larger than 65536 bytes");

  // Another client sends what the bus would not: it is dropped on arrival, and logged.
  ASSERT_TRUE(rawPublish(broker.TCPURL(), "quillomar/test/big",
                         {binaryPayload(kMaxPayload + 1), binaryPayload(size_t(8) << 20), binaryPayload(kMaxPayload)}));
  auto got = inbox.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), kMaxPayload);
  EXPECT_FALSE(inbox.Next(300ms));
  // One line for the first drop; the second falls within the same ten seconds.
  EXPECT_EQ(log.CountPrefix("rendezvous: dropped messages larger than 65536 bytes: "), 1) << log.Text();
  EXPECT_TRUE(log.Has("rendezvous: dropped messages larger than 65536 bytes: 1")) << log.Text();
}

TEST(Bus, AFloodIsServedOnAFewThreadsAndWhatFindsNoRoomIsDropped) {
  // Every handler waits until the test lets it go. (What the handlers touch outlives the bus.)
  Signal release;
  std::atomic<int> inside{0};
  std::mutex mu;
  std::set<std::string> handled;

  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  LogLines log;
  auto bus = NewBus({broker.TCPURL()}, log.logf());
  auto sender = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get(), sender.get()}));
  auto unsub = bus->Subscribe("quillomar/test/flood", [&](Bytes p) {
    ++inside;
    release.Wait();
    std::lock_guard<std::mutex> lk(mu);
    handled.insert(std::string(AsText(p)));
  });
  struct Releaser {
    Signal& s;
    ~Releaser() { s.Close(); }
  } releaser{release};
  auto handledCount = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return handled.size();
  };

  const int before = threadCount();
  const int flood = 1000;
  for (int i = 0; i < flood; ++i) ASSERT_FALSE(sender->Publish("quillomar/test/flood", AsBytes(Format("m%d", i))));
  ASSERT_TRUE(Eventually([&] { return log.HasPrefix("rendezvous: dropped messages, too many at once: "); }))
      << "nothing dropped; threads " << threadCount() - before << " more than before";
  int peak = threadCount();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);
    peak = std::max(peak, threadCount());
  }
  EXPECT_LE(peak - before, 8 + 2);  // the delivery threads, and room for the client library's own
  EXPECT_LE(inside.load(), 8);

  // Markers go after the flood on the same connection, so the first handled one tells that
  // the whole flood was delivered or dropped.
  release.Close();
  int marker = 0;
  ASSERT_TRUE(Eventually([&] {
    (void)sender->Publish("quillomar/test/flood", AsBytes(Format("marker %d", ++marker)));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(mu);
    return std::any_of(handled.begin(), handled.end(), [](const std::string& p) { return p.starts_with("marker"); });
  }));
  size_t got = handledCount();
  EXPECT_GE(got, 8u + 128u);
  EXPECT_LT(got, size_t(flood));
  EXPECT_LE(log.CountPrefix("rendezvous: dropped messages"), 2) << log.Text();

  // A dropped message was not taken as seen: sent again, it is handled.
  std::string again;
  for (int i = 0; i < flood && again.empty(); ++i) {
    std::lock_guard<std::mutex> lk(mu);
    if (!handled.count(Format("m%d", i))) again = Format("m%d", i);
  }
  ASSERT_FALSE(again.empty());
  ASSERT_FALSE(sender->Publish("quillomar/test/flood", AsBytes(again)));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return handled.count(again) == 1;
  }));
}

TEST(Bus, CloseJoinsRunningDeliveriesAndStopsCallbacks) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto bus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get()}));
  auto changes = std::make_shared<std::atomic<int>>(0);
  bus->OnChange([changes] { ++*changes; });
  Signal started;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto unsub = bus->Subscribe("quillomar/test/slow", [started, finished](Bytes) mutable {
    started.Close();
    std::this_thread::sleep_for(300ms);
    *finished = true;
  });
  ASSERT_FALSE(bus->Publish("quillomar/test/slow", AsBytes("x")));
  ASSERT_TRUE(started.WaitFor(5s));
  bus->Close();
  EXPECT_TRUE(finished->load());
  bus->Close();
  EXPECT_EQ(bus->Connected(), 0);
  EXPECT_TRUE(bus->Publish("quillomar/test/slow", AsBytes("y")).Is(ErrUnreachable));
  int before = changes->load();
  broker.Stop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(changes->load(), before);
  unsub();  // harmless after Close
}

TEST(Bus, RequestsLeftUnansweredAreFreedWithTheBus) {
  test::FakeBroker broker;
  ASSERT_TRUE(broker.ok());
  int before = testing::LiveCompletions();
  {
    auto bus = NewBus({broker.URL()});
    ASSERT_TRUE(AllConnected({bus.get()}));
    broker.HoldSubAcks();
    (void)bus->Subscribe("quillomar/test/held", [](Bytes) {});  // gives up waiting after 5 s
    EXPECT_EQ(broker.Subscribed(), std::vector<std::string>{"quillomar/test/held"});
    EXPECT_GT(testing::LiveCompletions(), before);
  }
  EXPECT_EQ(testing::LiveCompletions(), before);
}

TEST(Bus, SurvivesABrokerRestartAndSubscribesAgain) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  LogLines log;
  auto host = NewBus({broker.TCPURL()}, log.logf());
  auto viewer = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({host.get(), viewer.get()}));
  // The change callback runs on the client library's threads, which may outlive the body.
  auto changes = std::make_shared<std::atomic<int>>(0);
  host->OnChange([changes] { ++*changes; });
  Inbox inbox;
  auto unsub = host->Subscribe("quillomar/test/restart", inbox.handler());

  broker.Stop();
  ASSERT_TRUE(Eventually([&] { return host->Connected() == 0; }));
  EXPECT_TRUE(Eventually([&] { return log.HasPrefix("rendezvous: lost " + broker.TCPURL() + ": "); }));
  EXPECT_TRUE(host->Publish("quillomar/test/restart", AsBytes("x")).Is(ErrUnreachable));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(AllConnected({host.get(), viewer.get()}, 1, 40s));
  // The change is told once the broker counts as connected, so it may come a moment later.
  EXPECT_TRUE(Eventually([&] { return changes->load() >= 2; })) << changes->load();

  // The subscription is renewed by the reconnect, not by the test.
  ASSERT_TRUE(Eventually([&] {
    (void)viewer->Publish("quillomar/test/restart", AsBytes("after " + std::to_string(changes->load())));
    return inbox.Next(200ms).has_value();
  }));
}

TEST(Bus, RefusesTopicsThatWouldMakeABrokerDropIt) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  auto bus = NewBus({broker.TCPURL()});
  ASSERT_TRUE(AllConnected({bus.get()}));
  auto changes = std::make_shared<std::atomic<int>>(0);
  bus->OnChange([changes] { ++*changes; });
  Inbox inbox;
  auto unsub = bus->Subscribe("quillomar/test/ok", inbox.handler());
  auto none = bus->Subscribe("quillomar/test/\x01", inbox.handler());
  for (std::string bad : {std::string("quillomar/#"), std::string("quillomar/+/in"), std::string("q/\x01"),
                          std::string("q/\xC2\x85"), std::string("q/\xff")}) {
    Error e = bus->Publish(bad, AsBytes("x"));
    ASSERT_TRUE(e) << bad;
    EXPECT_FALSE(e.Is(ErrUnreachable));
    EXPECT_EQ(e.Message(), "rendezvous: invalid topic " + Quote(bad));
  }
  ASSERT_FALSE(bus->Publish("quillomar/test/ok", AsBytes("still here")));
  EXPECT_TRUE(inbox.Next());
  EXPECT_EQ(changes->load(), 0);
  EXPECT_EQ(bus->Connected(), 1);
}

TEST(Bus, FirstConnectionIsRetriedUntilTheBrokerComes) {
  Mosquitto broker;
  ASSERT_TRUE(broker.ok());
  broker.Stop();
  auto bus = NewBus({broker.TCPURL()});
  // The client library tries once more by itself about 3 s after a failed first connect and
  // then gives up; a broker that comes after that is found only by the bus's own retries.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(bus->Connected(), 0);
  ASSERT_TRUE(broker.Start());
  EXPECT_FALSE(bus->WaitConnected(Context::Background().WithTimeout(8s)));
}

}  // namespace
}  // namespace qm::rendezvous
