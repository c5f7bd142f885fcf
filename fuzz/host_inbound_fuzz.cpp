// The host's handling of what anyone may publish on its inbound topic. The input is a list of
// steps: raw payloads, and hellos and offers that the target builds with a viewer key of its
// own (so the fuzzer reaches the sealed offers past the box). Every reply must go to the
// reply topic of its handshake, a key reply must carry the host's key and a fresh challenge,
// a sealed reply must open for the viewer and name its handshake, and each hello admits at
// most one offer.
#include <map>

#include "base/clock.h"
#include "fuzz/support.h"
#include "rendezvous/handshake.h"
#include "rendezvous/records.h"
#include "rendezvous/seal.h"

using namespace qm;
using namespace qm::rendezvous;

namespace {

identity::Identity fixedIdentity(uint8_t seed) {
  Bytes priv(32);
  for (size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(seed + i * 13);
  return *identity::FromPrivate(priv);
}

constexpr std::string_view kPassword = "correct horse";

bool isChallenge(const std::string& c) {
  if (c.size() != 32) return false;
  for (char ch : c) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

struct Handshake {
  std::string challenge;  // from the latest key reply
  bool ours = false;      // its hello carried our viewer key, so its sealed replies open
  int hellos = 0;         // accepted hellos (key replies)
  int offers = 0;         // offers the handler saw
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const identity::Identity host = fixedIdentity(1);
  static const identity::Identity viewer = fixedIdentity(2);
  static const SharedKey shared = *Precompute(host.Public, viewer.Private);
  static const std::string hostID = host.ID();
  static const std::string prefix = "quillomar/v1/" + hostID + "/out/";

  std::map<std::string, Handshake> shakes;
  std::string lastSID;
  std::string handlerSID;  // the handshake whose offer the handler is serving
  FakeClock clock;

  auto handler = [&](const Offer& o) -> Result<std::string> {
    QM_FUZZ_CHECK(!handlerSID.empty());
    Handshake& h = shakes[handlerSID];
    ++h.offers;
    QM_FUZZ_CHECK(h.offers <= h.hellos);
    if (o.Password.empty()) return Error::New("no password");
    if (o.Password != kPassword) return Reject("bad_password");
    return "answer to " + o.SDP;
  };
  auto publish = [&](const std::string& topic, std::span<const uint8_t> payload) -> Error {
    QM_FUZZ_CHECK(topic.starts_with(prefix));
    std::string sid = topic.substr(prefix.size());
    QM_FUZZ_CHECK(sid.size() == 32);
    auto w = DecodeWire(AsText(payload));
    QM_FUZZ_CHECK(w.ok());
    Handshake& h = shakes[sid];
    if (w->T == "key") {
      QM_FUZZ_CHECK(w->K == EncodeKey(host.Public));
      QM_FUZZ_CHECK(isChallenge(w->C));
      h.challenge = w->C;
      ++h.hellos;
    } else {
      QM_FUZZ_CHECK(w->T == "sealed");
      QM_FUZZ_CHECK(sid == handlerSID);
      if (h.ours) {
        auto in = OpenInner(shared, w->D);
        QM_FUZZ_CHECK(in.ok());
        QM_FUZZ_CHECK(in->SID == sid);
        QM_FUZZ_CHECK(in->T == "answer" || in->T == "reject");
        QM_FUZZ_CHECK((in->T == "answer") == in->Reason.empty());
      }
    }
    return {};
  };
  auto serve = Inbound(host, handler, publish, clock);
  auto deliver = [&](std::string_view payload, const std::string& sid) {
    handlerSID = sid;
    serve(Bytes(payload.begin(), payload.end()));
    handlerSID.clear();
  };

  fuzz::Reader r({data, size});
  while (!r.Empty()) {
    switch (r.U8() % 5) {
      case 0: {  // a raw payload; a sealed offer in it cannot open, so no handler call may follow
        deliver(r.Text(), "");
        break;
      }
      case 1: {  // a hello with our key
        lastSID = std::string(r.Text());
        shakes[lastSID].ours = true;
        deliver(EncodeWire(Wire{.T = "hello", .SID = lastSID, .K = EncodeKey(viewer.Public)}), "");
        break;
      }
      case 2: {  // a hello with a key field of the fuzzer's
        lastSID = std::string(r.Text());
        shakes[lastSID].ours = false;
        deliver(EncodeWire(Wire{.T = "hello", .SID = lastSID, .K = std::string(r.Text())}), "");
        break;
      }
      case 3: {  // an offer for the latest handshake, with the challenge it was given
        Inner offer{.T = "offer", .SID = lastSID, .To = hostID, .C = shakes[lastSID].challenge};
        offer.Name = r.Text();
        offer.Password = r.U8() & 1 ? std::string(kPassword) : std::string(r.Text());
        offer.SDP = r.Text();
        deliver(EncodeWire(Wire{.T = "sealed", .SID = lastSID, .D = SealInner(shared, offer)}), lastSID);
        break;
      }
      case 4: {  // any text sealed for the latest handshake
        deliver(EncodeWire(Wire{.T = "sealed", .SID = lastSID, .D = Seal(shared, r.Text())}), lastSID);
        break;
      }
    }
  }
  return 0;
}
