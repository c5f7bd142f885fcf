#include "rendezvous/bus.h"

#include <MQTTAsync.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/drop_counter.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/workers.h"
#include "rendezvous/random.h"
#include "rendezvous/seen.h"
#include "rendezvous/topic.h"

namespace qm::rendezvous {

const Error ErrUnreachable =
    Error::New("cannot reach the rendezvous service \xE2\x80\x94 check your internet connection");

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstConnectRetry = 5s;
// After a lost connection: at once, then after 1 s, 2 s, 4 s ... up to 30 s between attempts.
constexpr auto kFirstReconnectWait = 1s;
constexpr auto kMaxReconnectWait = 30s;
constexpr int kKeepAliveSeconds = 30;
constexpr int kConnectTimeoutSeconds = 10;
constexpr auto kSubscribeAckWait = 5s;
constexpr auto kWaitConnectedPoll = 100ms;
constexpr int kQuiesceMillis = 100;
// Bounds how long Close waits for a broker to confirm the disconnect it asked for.
constexpr auto kDisconnectWait = 2s;
// Publishes queued in the client before its sender thread writes them out.
constexpr int kMaxBuffered = 4096;
// Anyone who knows a topic can publish to it, so deliveries run on a few threads with a
// bounded queue; what finds no room is dropped. A handler may take seconds (a host gathers
// candidates for an offer), so there are several threads.
constexpr size_t kDeliveryThreads = 8;
constexpr size_t kDeliveryQueue = 128;
// Drops are logged at most this often.
constexpr auto kDropLogEvery = std::chrono::seconds(10);

// "zirn-" and 16 lower-case hex digits from 8 random bytes, new for every client.
std::string newClientID() { return "zirn-" + RandomHex(8); }

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isTLS(std::string_view url) {
  return hasPrefix(url, "ssl://") || hasPrefix(url, "tls://") || hasPrefix(url, "mqtts://") || hasPrefix(url, "wss://");
}

// The client library names TLS over TCP "ssl://".
std::string clientURL(const std::string& url) {
  if (hasPrefix(url, "tls://")) return "ssl://" + url.substr(6);
  return url;
}

std::string pahoError(int rc) {
  const char* s = MQTTAsync_strerror(rc);
  return s ? s : Format("error %d", rc);
}

std::atomic<int> gLiveCompletions{0};

// Completion of one broker request, shared between the waiter and the client's callback. The
// client library calls back at most once, and never for a request still queued when its client
// is destroyed, so the bus owns every completion (Completions) instead of the callback.
struct Completion {
  explicit Completion(std::shared_ptr<Queue<bool>> r) : results(std::move(r)) { gLiveCompletions++; }
  ~Completion() { gLiveCompletions--; }
  std::shared_ptr<Queue<bool>> results;
  std::atomic<bool> answered{false};
  static void onSuccess(void* ctx, MQTTAsync_successData*) { finish(ctx, true); }
  static void onFailure(void* ctx, MQTTAsync_failureData*) { finish(ctx, false); }
  static void finish(void* ctx, bool ok) {
    auto* c = static_cast<Completion*>(ctx);
    c->results->TryPut(ok);
    c->answered.store(true, std::memory_order_release);  // the last touch: it may go now
  }
};

// The completions of a bus's requests: answered ones go at the next request, the rest when
// the clients are gone.
class Completions {
 public:
  Completion* Add(std::shared_ptr<Queue<bool>> results) {
    std::lock_guard<std::mutex> lk(mu_);
    list_.remove_if([](const std::unique_ptr<Completion>& c) { return c->answered.load(std::memory_order_acquire); });
    list_.push_back(std::make_unique<Completion>(std::move(results)));
    return list_.back().get();
  }
  // A request the client library refused: it will never call back.
  void Drop(Completion* c) {
    std::lock_guard<std::mutex> lk(mu_);
    list_.remove_if([c](const std::unique_ptr<Completion>& e) { return e.get() == c; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    list_.clear();
  }

 private:
  std::mutex mu_;
  std::list<std::unique_ptr<Completion>> list_;
};

}  // namespace

struct Client {
  Bus::Impl* bus = nullptr;
  std::string url;
  MQTTAsync handle = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> everConnected{false};
  std::chrono::nanoseconds reconnectWait{0};  // touched only by the client's one retry chain
};

struct Bus::Impl {
  Logf logf;
  BusOptions opts;
  std::vector<std::unique_ptr<Client>> clients;  // fixed after NewBus

  mutable std::mutex mu;  // guards the four fields below
  std::map<std::string, MessageHandler> subs;
  SeenTable seen;
  std::function<void()> onChange;
  bool closed = false;

  Signal stop;         // closed by Close: ends the retry waits
  Tasks tasks;         // connection retries, at most one per client
  Workers deliveries{kDeliveryThreads, kDeliveryQueue};
  DropCounter oversized{kDropLogEvery}, overflowed{kDropLogEvery};
  std::atomic<int> inCallback{0};
  Completions completions;

  ~Impl();
  void start(Client* c);
  void connect(Client* c);
  void retryAfter(Client* c, std::chrono::nanoseconds wait);
  void changed();
  void deliver(std::string topic, Bytes payload);
  void close();

  // Callbacks of the client library; `ctx` is the Client.
  static void onConnected(void* ctx, char* cause);
  static void onLost(void* ctx, char* cause);
  static int onMessage(void* ctx, char* topic, int topicLen, MQTTAsync_message* m);
  static void onConnectFailure(void* ctx, MQTTAsync_failureData* resp);
};

namespace {

// Counts a callback in progress, so the clients are not destroyed under one.
class CallbackScope {
 public:
  explicit CallbackScope(Bus::Impl* b) : b_(b) { b_->inCallback.fetch_add(1); }
  ~CallbackScope() { b_->inCallback.fetch_sub(1); }

 private:
  Bus::Impl* b_;
};

}  // namespace

std::unique_ptr<Bus> NewBus(std::vector<std::string> brokers, Logf logf, BusOptions opts) {
  auto impl = std::make_shared<Bus::Impl>();
  impl->logf = std::move(logf);
  impl->opts = std::move(opts);
  for (auto& url : brokers) {
    auto c = std::make_unique<Client>();
    c->bus = impl.get();
    c->url = url;
    impl->clients.push_back(std::move(c));
  }
  for (auto& c : impl->clients) impl->start(c.get());
  return std::unique_ptr<Bus>(new Bus(std::move(impl)));
}

void Bus::Impl::start(Client* c) {
  MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
  co.MQTTVersion = MQTTVERSION_DEFAULT;  // 3.1.1, then 3.1 when the broker refuses it
  co.sendWhileDisconnected = 0;
  co.maxBufferedMessages = kMaxBuffered;
  std::string url = clientURL(c->url);
  int rc = MQTTAsync_createWithOptions(&c->handle, url.c_str(), newClientID().c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                       nullptr, &co);
  if (rc != MQTTASYNC_SUCCESS) {
    c->handle = nullptr;
    logf("rendezvous: %s: %v", c->url, pahoError(rc));
    return;
  }
  MQTTAsync_setCallbacks(c->handle, c, &Impl::onLost, &Impl::onMessage, nullptr);
  MQTTAsync_setConnected(c->handle, c, &Impl::onConnected);
  connect(c);
}

void Bus::Impl::connect(Client* c) {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
  }
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = kKeepAliveSeconds;
  o.cleansession = 1;
  o.connectTimeout = kConnectTimeoutSeconds;
  o.MQTTVersion = MQTTVERSION_DEFAULT;
  // The bus reconnects by itself: the client library's own schedule differs from ours and,
  // for a first connection, overlaps it.
  o.automaticReconnect = 0;
  o.onFailure = &Impl::onConnectFailure;
  o.context = c;
  MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
  if (isTLS(c->url)) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;  // the certificate must name the host
    ssl.trustStore = opts.TrustStore.empty() ? nullptr : opts.TrustStore.c_str();
    o.ssl = &ssl;
  }
  int rc = MQTTAsync_connect(c->handle, &o);
  if (rc != MQTTASYNC_SUCCESS) {
    MQTTAsync_failureData fd{};
    fd.code = rc;
    onConnectFailure(c, &fd);
  }
}

// A first connection is tried every 5 s until it stands; a lost one again at once and then
// with waits that double up to 30 s.
void Bus::Impl::onConnectFailure(void* ctx, MQTTAsync_failureData*) {
  auto* c = static_cast<Client*>(ctx);
  CallbackScope scope(c->bus);
  if (!c->everConnected.load()) {
    c->bus->retryAfter(c, kFirstConnectRetry);
    return;
  }
  c->reconnectWait = c->reconnectWait.count() == 0 ? std::chrono::nanoseconds(kFirstReconnectWait)
                                                   : std::min<std::chrono::nanoseconds>(2 * c->reconnectWait, kMaxReconnectWait);
  c->bus->retryAfter(c, c->reconnectWait);
}

void Bus::Impl::retryAfter(Client* c, std::chrono::nanoseconds wait) {
  bool started;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    started = tasks.Go([this, c, wait] {
      if (SleepFor(wait, stop)) connect(c);
    });
  }
  if (!started) logf("rendezvous: %s: no thread could be started for the next connection attempt", c->url);
}

void Bus::Impl::onConnected(void* ctx, char*) {
  auto* c = static_cast<Client*>(ctx);
  Impl* b = c->bus;
  CallbackScope scope(b);
  {
    std::lock_guard<std::mutex> lk(b->mu);
    if (b->closed) return;
  }
  c->everConnected.store(true);
  c->reconnectWait = std::chrono::nanoseconds(0);
  // Logged before the connection can be used, so that the line comes before whatever its use
  // leads to (a caller's own report of a refused connection, say).
  b->logf("rendezvous: connected to %s", c->url);
  // Marked connected before the topics are read: a Subscribe that runs meanwhile either is
  // among them or sees the connection and subscribes itself (it was lost between the two).
  c->connected.store(true);
  std::vector<std::string> topics;
  {
    std::lock_guard<std::mutex> lk(b->mu);
    if (b->closed) {
      c->connected.store(false);  // Close may have cleared it before the line above
      return;
    }
    for (const auto& [topic, h] : b->subs) topics.push_back(topic);
  }
  for (const auto& t : topics) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    MQTTAsync_subscribe(c->handle, t.c_str(), 1, &ro);
  }
  b->changed();
}

void Bus::Impl::onLost(void* ctx, char* cause) {
  auto* c = static_cast<Client*>(ctx);
  Impl* b = c->bus;
  CallbackScope scope(b);
  c->connected.store(false);
  {
    std::lock_guard<std::mutex> lk(b->mu);
    if (b->closed) return;
  }
  Error err = Error::New(cause && *cause ? cause : "connection lost");
  b->logf("rendezvous: lost %s: %v", c->url, err);
  b->changed();
  b->retryAfter(c, std::chrono::nanoseconds(0));
}

int Bus::Impl::onMessage(void* ctx, char* topic, int topicLen, MQTTAsync_message* m) {
  auto* c = static_cast<Client*>(ctx);
  CallbackScope scope(c->bus);
  if (m->payloadlen > static_cast<int>(kMaxPayload)) {
    // Refused before anything is copied or parsed.
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    if (uint64_t n = c->bus->oversized.Drop()) {
      c->bus->logf("rendezvous: dropped messages larger than %d bytes: %d", kMaxPayload, n);
    }
    return 1;
  }
  std::string t = topicLen > 0 ? std::string(topic, static_cast<size_t>(topicLen)) : std::string(topic);
  const auto* p = static_cast<const uint8_t*>(m->payload);
  Bytes payload(p, p + (m->payloadlen > 0 ? m->payloadlen : 0));
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  c->bus->deliver(std::move(t), std::move(payload));
  return 1;
}

void Bus::Impl::changed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu);
    fn = onChange;
  }
  if (fn) fn();
}

void Bus::Impl::deliver(std::string topic, Bytes payload) {
  MessageKey key = KeyOf(topic, payload);
  MessageHandler h;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    if (!seen.FirstSight(key, SteadyClock::now())) return;
    auto it = subs.find(topic);
    if (it == subs.end()) return;
    h = it->second;
  }
  // Close, which marks the bus closed first, closes the workers and waits for what runs.
  if (deliveries.TryPost([h = std::move(h), p = std::move(payload)]() mutable { h(std::move(p)); })) return;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    // Not handled, so not seen: a copy through another broker or a resent one may still be.
    seen.Forget(key);
  }
  if (uint64_t n = overflowed.Drop()) logf("rendezvous: dropped messages, too many at once: %d", n);
}

void Bus::Impl::close() {
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    closed = true;
    onChange = nullptr;
  }
  stop.Close();
  auto done = std::make_shared<Queue<bool>>(clients.size() + 1);
  size_t asked = 0;
  for (auto& c : clients) {
    c->connected.store(false);
    if (!c->handle) continue;
    MQTTAsync_disconnectOptions o = MQTTAsync_disconnectOptions_initializer;
    o.timeout = kQuiesceMillis;
    auto* comp = completions.Add(done);
    o.onSuccess = &Completion::onSuccess;
    o.onFailure = &Completion::onFailure;
    o.context = comp;
    if (MQTTAsync_disconnect(c->handle, &o) == MQTTASYNC_SUCCESS) {
      ++asked;
    } else {
      completions.Drop(comp);
    }
  }
  auto deadline = After(kDisconnectWait);
  for (size_t i = 0; i < asked; ++i) {
    if (!done->GetUntil(deadline)) break;
  }
  deliveries.Close();
  tasks.Wait();
}

Bus::Impl::~Impl() {
  close();
  // Callbacks that were running when the bus closed return at once; wait for them to leave
  // before the client library frees what they hold.
  while (inCallback.load() > 0) std::this_thread::sleep_for(1ms);
  for (auto& c : clients) {
    if (c->handle) MQTTAsync_destroy(&c->handle);
  }
  completions.Clear();  // no callback can come any more
}

namespace testing {
int LiveCompletions() { return gLiveCompletions.load(); }
}  // namespace testing

Bus::~Bus() { impl_->close(); }

void Bus::OnChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return;
  impl_->onChange = std::move(fn);
}

int Bus::Connected() const {
  int n = 0;
  for (auto& c : impl_->clients) n += c->connected.load() ? 1 : 0;
  return n;
}

Error Bus::WaitConnected(const Context& ctx) const {
  for (;;) {
    if (Connected() > 0) return {};
    if (ctx.Sleep(kWaitConnectedPoll)) return Connected() > 0 ? Error{} : ErrUnreachable;
  }
}

std::function<void()> Bus::Subscribe(const std::string& topic, MessageHandler handler) {
  Impl* b = impl_.get();
  if (!ValidTopic(topic)) return [] {};  // no message can arrive on it
  {
    std::lock_guard<std::mutex> lk(b->mu);
    b->subs[topic] = std::move(handler);
  }
  auto acks = std::make_shared<Queue<bool>>(std::max<size_t>(b->clients.size(), 1));
  size_t sent = 0;
  for (auto& c : b->clients) {
    if (!c->connected.load()) continue;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    auto* comp = b->completions.Add(acks);
    ro.onSuccess = &Completion::onSuccess;
    ro.onFailure = &Completion::onFailure;
    ro.context = comp;
    if (MQTTAsync_subscribe(c->handle, topic.c_str(), 1, &ro) == MQTTASYNC_SUCCESS) {
      ++sent;
    } else {
      b->completions.Drop(comp);
    }
  }
  // The first acknowledgement is enough; a broker that is slow or refuses is not an error,
  // as every (re)connect subscribes again.
  auto deadline = After(kSubscribeAckWait);
  for (size_t i = 0; i < sent; ++i) {
    auto ok = acks->GetUntil(deadline);
    if (!ok || *ok) break;
  }
  std::weak_ptr<Impl> weak = impl_;
  return [weak, topic] {
    auto b = weak.lock();
    if (!b) return;
    {
      std::lock_guard<std::mutex> lk(b->mu);
      b->subs.erase(topic);
    }
    for (auto& c : b->clients) {
      if (!c->connected.load()) continue;
      MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
      MQTTAsync_unsubscribe(c->handle, topic.c_str(), &ro);
    }
  };
}

Error Bus::Publish(const std::string& topic, std::span<const uint8_t> payload) {
  if (!ValidTopic(topic)) return Errorf("rendezvous: invalid topic %q", topic);
  if (payload.size() > kMaxPayload) {
    return Errorf("rendezvous: a message of %d bytes is larger than %d bytes", payload.size(), kMaxPayload);
  }
  bool any = false;
  for (auto& c : impl_->clients) {
    if (!c->connected.load()) continue;
    any = true;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<uint8_t*>(payload.data());
    m.payloadlen = static_cast<int>(payload.size());
    m.qos = 1;
    m.retained = 0;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    MQTTAsync_sendMessage(c->handle, topic.c_str(), &m, &ro);
  }
  return any ? Error{} : ErrUnreachable;
}

void Bus::Close() { impl_->close(); }

}  // namespace qm::rendezvous
