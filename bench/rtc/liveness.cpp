// How long a Conn that its side holds alone (as viewer::Connect and the host keep it) takes to
// end once its network path dies without a word, with the stack's default ICE time-outs,
// beside the same with the ICE time-outs switched off, where only SCTP's own give-up ends it,
// measured on a second pair cut at the same moment. Both sides read and the viewers send a
// small message every second, as sessions do. Runs inside the test network namespace
// (nftables drops the pairs' datagrams):
// `unshare --net -- scripts/netns-run build/bench/rtc/rtc_liveness`.
#include <chrono>
#include <cstdio>
#include <thread>

#include "rtc/peer.h"
#include "rtc/sdp.h"
#include "rtc/testing.h"
#include "support/nft.h"

namespace qm::rtc {
namespace {

using namespace std::chrono_literals;

struct Held {
  std::shared_ptr<Conn> viewer, host;
  std::vector<int> viewerPorts;
};

Result<Held> connect() {
  Held h;
  QM_ASSIGN_OR_RETURN(Negotiated off, Offer({}));
  QM_ASSIGN_OR_RETURN(SessionDescription d, ParseSDP(off.sdp, true));
  for (const Candidate& c : d.candidates) h.viewerPorts.push_back(c.port);
  QM_ASSIGN_OR_RETURN(Negotiated ans, Answer({}, off.sdp));
  QM_RETURN_IF_ERROR(off.peer->SetAnswer(ans.sdp));
  auto ctx = Context::Background().WithTimeout(20s);
  QM_ASSIGN_OR_RETURN(h.viewer, off.peer->Wait(ctx));
  QM_ASSIGN_OR_RETURN(h.host, ans.peer->Wait(ctx));
  return h;  // both Peers go here
}

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

int run() {
  const Settings defaults = testing::CurrentSettings();
  auto measured = connect();
  Settings off = defaults;
  off.iceDisconnected = 24h;
  off.iceFailed = 24h;
  testing::SetSettings(off);
  auto reference = connect();
  testing::SetSettings(defaults);
  if (!measured.ok() || !reference.ok()) {
    fprintf(stderr, "rtc_liveness: %s\n", (!measured.ok() ? measured : reference).error().Message().c_str());
    return 1;
  }
  // Each side reads, as a session's receive loop does, and the viewer pings once a second,
  // as its statistics loop does.
  std::vector<std::thread> loops;
  for (auto* h : {&*measured, &*reference}) {
    for (auto c : {h->viewer, h->host}) {
      loops.emplace_back([c] {
        while (c->Recv().ok()) {
        }
      });
    }
    loops.emplace_back([c = h->viewer] {
      const Bytes ping(9, 0x15);
      while (!c->Done().WaitFor(1s) && !c->Send(ping)) {
      }
    });
  }
  std::this_thread::sleep_for(3s);  // past a few heart-beats
  std::vector<int> ports = measured->viewerPorts;
  ports.insert(ports.end(), reference->viewerPorts.begin(), reference->viewerPorts.end());
  test::NftTable silent("inet", test::DropUDP(ports));
  if (!silent.ok()) {
    fprintf(stderr, "rtc_liveness: %s\n", silent.error().c_str());
    return 1;
  }
  auto cut = SteadyClock::now();
  bool ended = measured->viewer->Done().WaitFor(120s);
  double tMeasured = seconds(SteadyClock::now() - cut);
  bool refEnded = reference->viewer->Done().WaitFor(120s);
  double tReference = seconds(SteadyClock::now() - cut);
  printf("silent path, Conn held alone, default ICE time-outs (%lld s + %lld s, keep-alive %lld s): %s after %.1f s\n",
         static_cast<long long>(defaults.iceDisconnected.count() / 1000),
         static_cast<long long>(defaults.iceFailed.count() / 1000),
         static_cast<long long>(defaults.iceKeepAlive.count() / 1000), ended ? "Done" : "still open", tMeasured);
  printf("reference, the same with the ICE time-outs off (SCTP alone):             %s after %.1f s\n",
         refEnded ? "Done" : "still open", tReference);
  for (auto* h : {&*measured, &*reference}) {
    h->viewer->Close();
    h->host->Close();
  }
  for (auto& t : loops) t.join();
  return ended ? 0 : 1;
}

}  // namespace
}  // namespace qm::rtc

int main() { return qm::rtc::run(); }
