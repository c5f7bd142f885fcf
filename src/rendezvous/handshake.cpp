#include "rendezvous/handshake.h"

#include <sodium.h>

#include <memory>

#include "base/queue.h"
#include "base/token_bucket.h"
#include "rendezvous/pending.h"
#include "rendezvous/random.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"

namespace qm::rendezvous {

const Error ErrNoAnswer = Error::New(
    "no answer \xE2\x80\x94 check the ID, and that the app is running there with remote access turned on");
const Error ErrStoppedResponding = Error::New("that computer stopped responding during the handshake");

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTopicPrefix = "quillomar/v1/";
constexpr size_t kSIDLength = 32;
constexpr int64_t kHelloRate = 20;   // per second
constexpr int64_t kHelloBurst = 40;
constexpr size_t kReplyQueue = 16;

// Over the full length in constant time; texts of different lengths differ at once.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One listening host.
struct Host {
  Publish publish;
  identity::Identity id;
  std::string ownID;
  Handler handler;
  PendingTable pending;
  TokenBucket hellos;

  Host(Publish p, const identity::Identity& ident, Handler h, const Clock& clock)
      : publish(std::move(p)), id(ident), ownID(ident.ID()), handler(std::move(h)), pending(clock),
        hellos(kHelloRate, kHelloBurst, clock) {}

  void serve(const Bytes& payload);
  void hello(const Wire& w);
  void sealed(const Wire& w);
};

void Host::serve(const Bytes& payload) {
  auto w = DecodeWire(AsText(payload));
  if (!w.ok() || w->SID.size() != kSIDLength) return;
  if (w->T == "hello") {
    hello(*w);
  } else if (w->T == "sealed") {
    sealed(*w);
  }
}

void Host::hello(const Wire& w) {
  if (!hellos.Allow()) return;
  auto viewerPub = ParseKey(w.K);
  if (!viewerPub) return;
  auto challenge = pending.Add(w.SID, *viewerPub);
  if (!challenge) return;
  Wire reply{.T = "key", .K = EncodeKey(id.Public), .C = *challenge};
  (void)publish(ReplyTopic(ownID, w.SID), AsBytes(EncodeWire(reply)));
}

void Host::sealed(const Wire& w) {
  auto entry = pending.Find(w.SID);
  if (!entry) return;
  auto k = Precompute(entry->viewerPub, id.Private);
  if (!k.ok()) return;
  auto offer = OpenInner(*k, w.D);
  if (!offer.ok() || offer->T != "offer" || offer->SID != w.SID || offer->To != ownID ||
      !sameSecret(offer->C, entry->challenge)) {
    return;  // the entry stays for a correct offer
  }
  if (!pending.Take(w.SID, entry->serial)) return;

  auto answer = handler(Offer{.ViewerName = offer->Name, .Password = offer->Password, .SDP = offer->SDP});
  Inner reply{.SID = w.SID};
  if (answer.ok()) {
    reply.T = "answer";
    reply.SDP = *answer;
  } else if (const RejectError* r = answer.error().As<RejectError>()) {
    reply.T = "reject";
    reply.Reason = r->Reason;
  } else {
    reply.T = "reject";
    reply.Reason = "error";
  }
  Wire out{.T = "sealed", .D = SealInner(*k, reply)};
  (void)publish(ReplyTopic(ownID, w.SID), AsBytes(EncodeWire(out)));
}

// Runs `fn` when the scope ends.
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }

 private:
  F fn_;
};

// Waits until `deadline` for a record that `accept` takes (returning true); other records are
// skipped. -1 when the deadline passed, 1 when the context ended, 0 when accepted.
template <class F>
int awaitRecord(const Context& ctx, Queue<Wire>& q, TimePoint deadline, F accept) {
  for (;;) {
    while (auto w = q.TryGet()) {
      if (accept(*w)) return 0;
    }
    int r = WaitAny({&q, &ctx.Done()}, deadline);
    if (r < 0) return -1;
    if (r == 1) return 1;
  }
}

}  // namespace

std::string InboundTopic(std::string_view id) { return std::string(kTopicPrefix) + std::string(id) + "/in"; }

std::string ReplyTopic(std::string_view id, std::string_view sid) {
  return std::string(kTopicPrefix) + std::string(id) + "/out/" + std::string(sid);
}

std::string RejectError::Text() const {
  if (Reason == "busy") return "that computer already has the maximum number of viewers";
  if (Reason == "locked") {
    return "too many wrong passwords \xE2\x80\x94 that computer is refusing connections for a few minutes";
  }
  if (Reason == "disabled") return "that computer is not accepting remote connections";
  if (Reason == "bad_password") return "wrong password";
  return "that computer could not set up the connection";
}

Error Reject(std::string reason) {
  RejectError r{std::move(reason)};
  std::string text = r.Text();
  return Error::WithValue(std::move(r), std::move(text));
}

std::function<void(const Bytes&)> Inbound(const identity::Identity& id, Handler handler, Publish publish,
                                          const Clock& clock) {
  auto host = std::make_shared<Host>(std::move(publish), id, std::move(handler), clock);
  return [host](const Bytes& payload) { host->serve(payload); };
}

std::function<void()> Listen(Bus& bus, const identity::Identity& id, Handler handler, const Clock& clock) {
  auto serve = Inbound(
      id, std::move(handler),
      [b = &bus](const std::string& topic, std::span<const uint8_t> payload) { return b->Publish(topic, payload); },
      clock);
  return bus.Subscribe(InboundTopic(id.ID()), [serve](Bytes payload) { serve(payload); });
}

Result<std::string> Call(const Context& ctx, Bus& bus, std::string_view hostID, std::string_view viewerName,
                         std::string_view password, std::string_view offerSDP) {
  return CallWithTimes(CallTimes{}, ctx, bus, hostID, viewerName, password, offerSDP);
}

Result<std::string> CallWithTimes(const CallTimes& times, const Context& ctx, Bus& bus, std::string_view hostID,
                                  std::string_view viewerName, std::string_view password, std::string_view offerSDP) {
  QM_RETURN_IF_ERROR(bus.WaitConnected(ctx.WithTimeout(times.bus)));

  identity::Identity mine = NewKeyPair();
  std::string sid = RandomHex(16);
  auto replies = std::make_shared<Queue<Wire>>(kReplyQueue);
  auto unsubscribe = bus.Subscribe(ReplyTopic(hostID, sid), [replies](Bytes payload) {
    auto w = DecodeWire(AsText(payload));
    if (w.ok()) replies->TryPut(std::move(*w));
  });
  Defer undo(unsubscribe);

  // The same bytes every time, so a host that has the hello already drops the copies.
  std::string hello = EncodeWire(Wire{.T = "hello", .SID = sid, .K = EncodeKey(mine.Public)});
  std::optional<SharedKey> k;
  std::string challenge;
  for (int attempt = 0; attempt < times.helloAttempts && !k; ++attempt) {
    QM_RETURN_IF_ERROR(bus.Publish(InboundTopic(hostID), AsBytes(hello)));
    int r = awaitRecord(ctx, *replies, After(times.hello), [&](const Wire& w) {
      if (w.T != "key") return false;
      auto hostPub = ParseKey(w.K);
      // Only the key that yields the dialled ID is the host's: a broker cannot stand in.
      if (!hostPub || identity::IDFromPublic(*hostPub) != hostID) return false;
      auto shared = Precompute(*hostPub, mine.Private);
      if (!shared.ok()) return false;
      k = *shared;
      challenge = w.C;
      return true;
    });
    if (r == 1) return ctx.Err();
  }
  if (!k) return ErrNoAnswer;

  Inner offer{.T = "offer",
              .SID = sid,
              .To = std::string(hostID),
              .C = challenge,
              .Name = std::string(viewerName),
              .Password = std::string(password),
              .SDP = std::string(offerSDP)};
  std::string sealed = EncodeWire(Wire{.T = "sealed", .SID = sid, .D = SealInner(*k, offer)});
  QM_RETURN_IF_ERROR(bus.Publish(InboundTopic(hostID), AsBytes(sealed)));

  std::optional<Result<std::string>> result;
  int r = awaitRecord(ctx, *replies, After(times.answer), [&](const Wire& w) {
    if (w.T != "sealed") return false;
    auto in = OpenInner(*k, w.D);
    if (!in.ok() || in->SID != sid) return false;
    if (in->T == "answer") {
      result.emplace(std::move(in->SDP));
    } else if (in->T == "reject") {
      result.emplace(Reject(in->Reason));
    } else {
      return false;
    }
    return true;
  });
  if (r == 1) return ctx.Err();
  if (r < 0) return ErrStoppedResponding;
  return std::move(*result);
}

}  // namespace qm::rendezvous
