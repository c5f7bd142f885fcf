#include "rtc/ice_transport.h"

#include <nice/agent.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/format.h"
#include "rtc/resolver.h"
#include "rtc/stun_probe.h"

namespace qm::rtc {
namespace {

constexpr unsigned kComponent = 1;

CandidateKind kindOf(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return CandidateKind::Host;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return CandidateKind::ServerReflexive;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return CandidateKind::PeerReflexive;
    case NICE_CANDIDATE_TYPE_RELAYED: return CandidateKind::Relay;
  }
  return CandidateKind::None;
}

const char* typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "host";
}

std::string addressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&a, buf);
  return buf;
}

}  // namespace

Result<std::unique_ptr<IceTransport>> IceTransport::Create(EventLoop& loop, const Config& config, bool controlling,
                                                           Handlers handlers) {
  std::unique_ptr<IceTransport> t(new IceTransport(loop, std::move(handlers)));
  t->relayOnly_ = config.RelayOnly;
  // Servers first, so a bad URL fails before anything is made.
  for (const ICEServer& s : config.ICEServers) {
    for (const std::string& url : s.URLs) {
      QM_ASSIGN_OR_RETURN(IceURL u, ParseIceURL(url));
      t->servers_.push_back({std::move(u), s.Username, s.Credential});
    }
  }
  Error err;
  loop.Invoke([&] {
    // Full ICE by RFC 8445 rules (libnice's RFC 5245 mode is the one that speaks to browsers).
    t->agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!t->agent_) {
      err = Error::New("rtc: cannot make an ICE agent");
      return;
    }
    g_object_set(t->agent_, "controlling-mode", controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
                 "force-relay", config.RelayOnly ? TRUE : FALSE, nullptr);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(t->agent_), "upnp")) {
      g_object_set(t->agent_, "upnp", FALSE, nullptr);
    }
    g_signal_connect(t->agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), t.get());
    g_signal_connect(t->agent_, "component-state-changed", G_CALLBACK(onStateChanged), t.get());
    g_signal_connect(t->agent_, "new-selected-pair-full", G_CALLBACK(onSelectedPair), t.get());
    t->stream_ = nice_agent_add_stream(t->agent_, 1);
    if (t->stream_ == 0) {
      err = Error::New("rtc: cannot add an ICE stream");
      return;
    }
    nice_agent_set_stream_name(t->agent_, t->stream_, "application");
    nice_agent_attach_recv(t->agent_, t->stream_, kComponent, loop.context(),
                           reinterpret_cast<NiceAgentRecvFunc>(onRecv), t.get());
  });
  if (err) return err;
  return t;
}

void IceTransport::UseServers(const Context& ctx) {
  std::vector<std::string> names;
  for (const Server& s : servers_) names.push_back(s.url.host);
  std::map<std::string, std::string> ip = ResolveAll(names, ctx);
  struct Relay {
    std::string ip, user, pass;
    uint16_t port;
    NiceRelayType type;
  };
  std::vector<StunServer> stuns;
  std::vector<Relay> relays;
  for (const Server& s : servers_) {
    auto found = ip.find(s.url.host);
    if (found == ip.end()) continue;  // an unknown host gives no candidates, like an unreachable one
    if (s.url.kind == IceURL::Kind::Stun) {
      // STUN over TLS libnice does not speak: such an entry gives nothing. Relayed routes only
      // need no reflexive candidates.
      if (s.url.transport == IceURL::Transport::TLS || relayOnly_) continue;
      bool known = std::any_of(stuns.begin(), stuns.end(), [&](const StunServer& k) {
        return k.ip == found->second && k.port == s.url.port;
      });
      if (!known) stuns.push_back({found->second, s.url.port});
      continue;
    }
    NiceRelayType type = s.url.transport == IceURL::Transport::UDP   ? NICE_RELAY_TYPE_TURN_UDP
                         : s.url.transport == IceURL::Transport::TCP ? NICE_RELAY_TYPE_TURN_TCP
                                                                     : NICE_RELAY_TYPE_TURN_TLS;
    relays.push_back({found->second, s.user, s.pass, s.url.port, type});
  }
  // libnice asks one STUN server. With several, the first to answer is the one: asked all at
  // once, for at most half of what is left, so the relays still have time to answer.
  int stun = stuns.empty() ? -1 : 0;
  if (stuns.size() > 1) {
    TimePoint now = SteadyClock::now(), end = ctx.Deadline();
    auto probe = ctx.WithDeadline(end == kNoDeadline ? end : now + (end - now) / 2);
    stun = FirstToAnswer(stuns, probe);
    probe.Cancel();
  }
  loop_.Invoke([&] {
    if (!agent_) return;
    if (stun >= 0) {
      g_object_set(agent_, "stun-server", stuns[stun].ip.c_str(), "stun-server-port", stuns[stun].port, nullptr);
    }
    for (const Relay& r : relays) {
      nice_agent_set_relay_info(agent_, stream_, kComponent, r.ip.c_str(), r.port, r.user.c_str(), r.pass.c_str(),
                                r.type);
    }
  });
}

IceTransport::~IceTransport() {
  loop_.Invoke([this] { Close(); });
}

void IceTransport::Release(std::function<void()> released) {
  if (!agent_) {
    released();
    return;
  }
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_close_async(
      agent_,
      [](GObject*, GAsyncResult*, gpointer data) {
        auto* fn = static_cast<std::function<void()>*>(data);
        (*fn)();
        delete fn;
      },
      new std::function<void()>(std::move(released)));
}

void IceTransport::Close() {
  if (!agent_) return;
  nice_agent_attach_recv(agent_, stream_, kComponent, loop_.context(), nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_, this);
  // The stream is not removed first: removing it frees its sockets while a TURN-over-TCP
  // refresh that the agent re-sent during a deallocation keeps its retransmission timer,
  // which then fires into a freed socket. The agent's own finalisation frees every refresh
  // and its timer before the streams and their sockets.
  g_object_unref(agent_);
  agent_ = nullptr;
}

Error IceTransport::Gather() {
  if (!nice_agent_gather_candidates(agent_, stream_)) return Error::New("rtc: cannot gather ICE candidates");
  return {};
}

std::pair<std::string, std::string> IceTransport::LocalCredentials() const {
  gchar *ufrag = nullptr, *pwd = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  std::pair<std::string, std::string> out(ufrag ? ufrag : "", pwd ? pwd : "");
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::vector<Candidate> IceTransport::LocalCandidates() const {
  std::vector<Candidate> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* nc = static_cast<NiceCandidate*>(i->data);
    if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    Candidate c;
    c.foundation = nc->foundation;
    c.component = kComponent;
    c.transport = "udp";
    c.priority = nc->priority;
    c.address = addressText(nc->addr);
    c.port = static_cast<uint16_t>(nice_address_get_port(&nc->addr));
    c.type = typeName(nc->type);
    if (nc->type != NICE_CANDIDATE_TYPE_HOST) {
      c.relAddress = addressText(nc->base_addr);
      c.relPort = static_cast<uint16_t>(nice_address_get_port(&nc->base_addr));
    }
    out.push_back(std::move(c));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

Error IceTransport::SetRemote(const std::string& ufrag, const std::string& pwd,
                              const std::vector<Candidate>& candidates) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return Error::New("rtc: cannot set the remote ICE credentials");
  }
  GSList* list = nullptr;
  for (const Candidate& c : candidates) {
    // Multicast-DNS names are neither resolved nor used: such a peer is reached through the
    // peer-reflexive candidates its own checks reveal.
    if (c.component != kComponent || c.transport != "udp" || !IsIPLiteral(c.address)) continue;
    NiceCandidateType type = c.type == "srflx"   ? NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE
                             : c.type == "prflx" ? NICE_CANDIDATE_TYPE_PEER_REFLEXIVE
                             : c.type == "relay" ? NICE_CANDIDATE_TYPE_RELAYED
                                                 : NICE_CANDIDATE_TYPE_HOST;
    NiceCandidate* nc = nice_candidate_new(type);
    nc->stream_id = stream_;
    nc->component_id = kComponent;
    nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    nc->priority = c.priority;
    g_strlcpy(nc->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&nc->addr, c.address.c_str())) {
      nice_candidate_free(nc);
      continue;
    }
    nice_address_set_port(&nc->addr, c.port);
    list = g_slist_append(list, nc);
  }
  if (list) nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return {};
}

bool IceTransport::Send(const uint8_t* data, size_t len) {
  NiceAgent* a = agent_;
  if (!a || muted_.load(std::memory_order_relaxed)) return false;
  return nice_agent_send(a, stream_, kComponent, static_cast<guint>(len), reinterpret_cast<const gchar*>(data)) ==
         static_cast<gint>(len);
}

void IceTransport::onRecv(NiceAgent*, unsigned, unsigned, unsigned len, char* buf, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (t->handlers_.packet && !t->muted_.load(std::memory_order_relaxed)) {
    t->handlers_.packet(reinterpret_cast<const uint8_t*>(buf), len);
  }
}

void IceTransport::onGatheringDone(NiceAgent*, unsigned, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  if (t->handlers_.gatheringDone) t->handlers_.gatheringDone();
}

void IceTransport::onStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  IceState s;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      s = IceState::Connected;
      break;
    case NICE_COMPONENT_STATE_FAILED:
      s = IceState::Failed;
      break;
    default:
      s = IceState::Connecting;
  }
  if (t->handlers_.state) t->handlers_.state(s);
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned, unsigned, void* local, void* remote, void* self) {
  auto* t = static_cast<IceTransport*>(self);
  t->local_ = kindOf(static_cast<NiceCandidate*>(local)->type);
  t->remote_ = kindOf(static_cast<NiceCandidate*>(remote)->type);
}

}  // namespace qm::rtc
