#include "rtc/peer_connection.h"

#include <tuple>

#include "base/format.h"
#include "base/signal.h"
#include "rtc/api.h"
#include "rtc/certificate.h"
#include "rtc/dtls_transport.h"
#include "rtc/event_loop.h"
#include "rtc/ice_transport.h"
#include "rtc/sctp_association.h"
#include "rtc/sdp.h"

namespace qm::rtc {
namespace {

constexpr uint16_t kSctpPort = 5000;
constexpr uint64_t kMaxMessageSize = 262144;
constexpr std::chrono::milliseconds kWatchdogPeriod{500};
constexpr std::chrono::milliseconds kReleaseLimit{1000};

int64_t nowNs() { return SteadyClock::now().time_since_epoch().count(); }

std::atomic<int> gLive{0};

}  // namespace

struct PeerConnection::Core {
  Config config;
  bool offerer = false;
  std::string label;
  Handlers handlers;
  Settings settings;

  // Declared first so it goes last: every layer below runs on it.
  std::unique_ptr<EventLoop> loop;
  std::shared_ptr<Certificate> cert;
  std::unique_ptr<IceTransport> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpAssociation> sctp;
  std::shared_ptr<DataChannel> channel;

  // On the loop.
  SessionDescription remote;
  bool haveRemote = false;
  bool iceConnected = false;
  guint watchdog = 0;
  guint sctpTimer = 0, beforeWait = 0;
  bool pumpWanted = false;  // the association has something to read: taken before the loop waits

  std::atomic<bool> pumpPosted{false};

  Signal gathered;
  std::atomic<int64_t> lastRecv{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> closing{false};
  bool torn = false;

  Core() { ++gLive; }
  ~Core() {
    teardown();
    --gLive;
  }

  void fail() {
    if (failed.exchange(true)) return;
    if (handlers.failed) handlers.failed();
  }

  // Stops every layer, top first, then the loop. Never on the loop itself.
  void teardown() {
    if (torn || !loop) return;
    torn = true;
    Signal released;
    loop->Invoke([&] {
      if (watchdog) loop->Remove(watchdog);
      watchdog = 0;
      for (guint* id : {&sctpTimer, &beforeWait}) {
        if (*id) loop->Remove(*id);
        *id = 0;
      }
      if (channel) channel->Close();
      if (sctp) sctp->Close();
      if (dtls) dtls->Close();
      if (ice) {
        ice->Release([released]() mutable { released.Close(); });
      } else {
        released.Close();
      }
    });
    // Relay allocations are freed on the TURN servers instead of lingering there for their
    // lifetime; a server that does not answer is not waited for long.
    released.WaitFor(kReleaseLimit);
    loop->Invoke([this] {
      if (ice) ice->Close();
    });
    loop->Stop();
  }

  // The ICE time-outs as the stack keeps them: a selected pair that has been silent for
  // iceDisconnected is disconnected (nothing here acts on that), and one that stays silent for
  // iceFailed beyond that has failed. What keeps a quiet connection from looking silent are the
  // SCTP heartbeats, every iceKeepAlive, which the peer answers.
  // Until the channel is open the watchdog looks every 500 ms (usrsctp's timers may open it);
  // then only when the silence could first pass the time-outs, as packets move that moment on.
  void watch(std::chrono::milliseconds in) {
    watchdog = loop->Every(in, [this] {
      watchdog = 0;
      checkHealth();
      return false;
    });
  }

  void checkHealth() {
    const bool opening = channel && !channel->IsOpen();
    auto next = kWatchdogPeriod;
    if (iceConnected) {
      const auto limit = settings.iceDisconnected + settings.iceFailed;
      auto silence = std::chrono::nanoseconds(nowNs() - lastRecv.load());
      if (silence > limit) {
        fail();
        return;
      }
      if (!opening) next = std::chrono::ceil<std::chrono::milliseconds>(limit - silence) + std::chrono::milliseconds(1);
    }
    watch(next);
  }

  void onPacket(const uint8_t* data, size_t len) {
    lastRecv.store(nowNs(), std::memory_order_relaxed);
    // RFC 7983: DTLS records start with 20 to 63; libnice keeps STUN to itself.
    if (len > 0 && data[0] >= 20 && data[0] <= 63) dtls->OnPacket(data, len);
  }

  void onIceState(IceState s) {
    if (s == IceState::Connected && !iceConnected) {
      iceConnected = true;
      lastRecv = nowNs();
      dtls->Connect();
    } else if (s == IceState::Failed) {
      fail();
    }
  }

  void onRecord(const uint8_t* data, size_t len) {
    sctp->OnPacket(data, len);
    // A reader that waits on an empty inbox gets the first message at once (the answer of a
    // round trip, the start of a frame); what comes while it is busy is gathered until the loop
    // waits again.
    if (pumpWanted && channel->ReaderWaiting()) beforeLoopWaits();
  }

  // Any thread: the association has something to read. On the loop it is taken before the loop
  // waits again, with whatever else the packets at hand complete; from elsewhere (a timer run
  // by another association's loop) the loop is asked to take it.
  void onReadable() {
    if (loop->OnLoop()) {
      pumpWanted = true;
      return;
    }
    if (pumpPosted.exchange(true)) return;
    loop->Post([this] {
      pumpPosted = false;
      pumpWanted = true;
    });
  }

  // On the loop, before it waits: what came is taken into the channel and its reader woken,
  // once for everything since the last wait.
  void beforeLoopWaits() {
    if (pumpWanted) {
      pumpWanted = false;
      channel->Pump();
    }
    channel->WakeReader();
  }

  void onDtlsConnected() {
    if (sctp->Start(kSctpPort, remote.sctpPort, settings.iceKeepAlive)) fail();
  }

  Error build() {
    QM_ASSIGN_OR_RETURN(loop, EventLoop::New());
    QM_ASSIGN_OR_RETURN(cert, Certificate::Generate());
    IceTransport::Handlers ih;
    ih.packet = [this](const uint8_t* d, size_t n) { onPacket(d, n); };
    ih.state = [this](IceState s) { onIceState(s); };
    ih.gatheringDone = [this] { gathered.Close(); };
    QM_ASSIGN_OR_RETURN(ice, IceTransport::Create(*loop, config, offerer, std::move(ih)));
    DtlsTransport::Handlers dh;
    dh.connected = [this] { onDtlsConnected(); };
    dh.data = [this](const uint8_t* d, size_t n) { onRecord(d, n); };
    dh.failed = [this](Error) { fail(); };
    dh.closed = [this] { fail(); };
    QM_ASSIGN_OR_RETURN(dtls, DtlsTransport::Create(cert, *ice, *loop, std::move(dh)));
    DataChannel::Handlers ch;
    ch.open = [this] {
      if (handlers.open) handlers.open(channel);
    };
    ch.closed = [this] { fail(); };
    ch.room = [this] { loop->Post([this] { pumpWanted = true; }); };
    channel = std::make_shared<DataChannel>(label, offerer, std::move(ch));
    SctpAssociation::Handlers sh;
    DataChannel* c = channel.get();
    sh.up = [c] { c->OnUp(); };
    sh.down = [c] { c->OnDown(); };
    sh.reset = [c](uint16_t stream) { c->OnReset(stream); };
    sh.readable = [this] { onReadable(); };
    sh.timerSooner = [this] {
      if (!loop->OnLoop()) loop->Wake();
    };
    DtlsTransport* d = dtls.get();
    sctp = std::make_shared<SctpAssociation>([d](const uint8_t* p, size_t n) { return d->Send(p, n); },
                                             std::move(sh));
    channel->Attach(sctp);
    loop->Invoke([this] {
      watch(kWatchdogPeriod);
      // The association's timers run on this loop, when they are due.
      sctpTimer = loop->Timer([s = sctp.get()] { return s->NextTimer(); }, [s = sctp.get()] { s->OnTimer(); });
      beforeWait = loop->BeforeWait([this] { beforeLoopWaits(); });
    });
    return {};
  }

  // Applies the peer's description and takes the DTLS role it leaves us.
  Error applyRemote(const SessionDescription& d) {
    Error err;
    loop->Invoke([&] {
      if (haveRemote) {
        err = Error::New("rtc: the remote description is set already");
        return;
      }
      remote = d;
      haveRemote = true;
      bool client = d.setup != Setup::Active;  // the peer passive (or either): we connect
      if (offerer) channel->SetStream(client ? 0 : 1);  // RFC 8832: even ids for the DTLS client
      err = ice->SetRemote(d.iceUfrag, d.icePwd, d.candidates);
      if (!err) dtls->Start(client, d.fingerprint);
    });
    return err;
  }

  // Gives the agent its servers, gathers, waits for the end (or the limit) and writes the
  // description.
  Result<std::string> localDescription(Setup setup, const std::string& mid, const Context& limit,
                                       const Context& caller) {
    ice->UseServers(limit);
    if (Error e = caller.Err()) return e;
    Error err;
    loop->Invoke([&] { err = ice->Gather(); });
    if (err) return err;
    WaitAny(limit, {&gathered});
    if (Error e = caller.Err()) return e;
    SessionDescription d;
    loop->Invoke([&] {
      std::tie(d.iceUfrag, d.icePwd) = ice->LocalCredentials();
      d.candidates = ice->LocalCandidates();
    });
    d.fingerprint = cert->fingerprint();
    d.setup = setup;
    d.mid = mid;
    d.sctpPort = kSctpPort;
    d.maxMessageSize = kMaxMessageSize;
    return WriteSDP(d);
  }
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(const Config& config, bool offerer, std::string label,
                                                               Handlers handlers) {
  Api& api = Api::Get();
  auto core = std::make_shared<Core>();
  core->config = config;
  core->offerer = offerer;
  core->label = std::move(label);
  core->handlers = std::move(handlers);
  core->settings = api.settings();
  QM_RETURN_IF_ERROR(core->build());
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(core)));
}

PeerConnection::~PeerConnection() { Close(); }

Result<std::string> PeerConnection::CreateOffer(const Context& ctx) {
  auto limit = ctx.WithTimeout(core_->settings.gatherLimit);
  auto r = core_->localDescription(Setup::ActPass, "0", limit, ctx);
  limit.Cancel();
  return r;
}

Error PeerConnection::SetAnswer(std::string_view sdp) {
  QM_ASSIGN_OR_RETURN(SessionDescription d, ParseSDP(sdp, false));
  return core_->applyRemote(d);
}

Result<std::string> PeerConnection::CreateAnswer(std::string_view offer, const Context& ctx) {
  auto limit = ctx.WithTimeout(core_->settings.gatherLimit);
  QM_ASSIGN_OR_RETURN(SessionDescription d, ParseSDP(offer, true));
  QM_RETURN_IF_ERROR(core_->applyRemote(d));
  auto r = core_->localDescription(d.setup == Setup::Active ? Setup::Passive : Setup::Active, d.mid, limit, ctx);
  limit.Cancel();
  return r;
}

std::string PeerConnection::Route() const {
  if (!core_->ice) return "";
  CandidateKind l = core_->ice->LocalKind(), r = core_->ice->RemoteKind();
  if (l == CandidateKind::None || r == CandidateKind::None) return "";
  if (l == CandidateKind::Relay || r == CandidateKind::Relay) return "Relayed";
  if (l == CandidateKind::Host && r == CandidateKind::Host) return "Direct (LAN)";
  return "Direct";
}

void PeerConnection::Mute() {
  if (core_->ice) core_->ice->Mute();
}

void PeerConnection::CloseDtls() {
  core_->loop->Invoke([this] {
    if (core_->dtls) core_->dtls->Close();
  });
}

SteadyClock::time_point PeerConnection::LastHeard() const {
  return SteadyClock::time_point(SteadyClock::duration(core_->lastRecv.load()));
}

int PeerConnection::Live() { return gLive.load(); }

void PeerConnection::Close() {
  if (core_->closing.exchange(true)) return;
  core_->fail();
  // The task holds the core until the layers are down; whoever drops the last handle (even on
  // the loop itself) never waits for that.
  const std::function<void()> down = [core = core_] { core->teardown(); };
  Api& api = Api::Get();
  if (api.Go(down)) return;
  // No thread to spare: the layers come down on this thread, waiting for it; the loop's own
  // thread cannot stop the loop, so from there it is left to the next task that starts.
  if (core_->loop && core_->loop->OnLoop()) {
    api.Keep(down);
  } else {
    core_->teardown();
  }
}

}  // namespace qm::rtc
