#include "rtc/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "base/format.h"
#include "base/signal.h"
#include "base/thread.h"

namespace qm::rtc {
namespace {

// The path MTU of every association: what fits a DTLS record in a UDP datagram on any path a
// browser also uses, with room for TURN's framing.
constexpr uint32_t kPathMTU = 1200;
constexpr uint32_t kSendBuffer = 4 * 1024 * 1024;
constexpr uint32_t kRecvBuffer = 4 * 1024 * 1024;
constexpr uint16_t kStreams = 1024;

// usrsctp's send-buffer statistics option (present in its socket-option table, not in its header).
constexpr int kGetSndbufUse = 0x00001101;
struct SockStat {
  sctp_assoc_t assoc;
  uint32_t sndbuf;
  uint32_t rcvbuf;
};

// Associations that may still receive packets from usrsctp's threads. usrsctp can produce a
// packet for an address after its socket closed (timers); those go nowhere.
std::shared_mutex gLive;
std::unordered_set<void*>* gAddresses = new std::unordered_set<void*>();  // lives for the process

// How long the ticker goes on after the last association went: their clean-up timers run by then.
std::atomic<std::chrono::milliseconds::rep> gLinger{60000};

// Drives the stack's timers in place of usrsctp's own timer thread, which wakes every 10 ms for
// as long as the process lives (and its raw-socket threads, which poll for native SCTP that the
// data channel never uses): a quiet session paid hundreds of wake-ups a second for them. It
// ticks every 10 ms while packets flow, and four times a second once none has gone either way
// for a moment: what can fall due then (heartbeats, retransmissions after an RTO of 200 ms or
// more) does not need finer steps. A packet wakes it back to the fine steps at once. A minute
// after the last association went (its clean-up timers have run by then) it sleeps until a
// packet comes again.
class Ticker {
 public:
  static constexpr auto kFine = std::chrono::milliseconds(10);
  static constexpr auto kCoarse = std::chrono::milliseconds(250);
  // How long after the last packet the fine steps go on: one step past the delayed
  // acknowledgement (20 ms), the one timer a quiet exchange (a ping, a heartbeat) needs promptly.
  static constexpr auto kBusyFor = std::chrono::milliseconds(30);

  // An association was registered, or has gone.
  void Attach() { live_.fetch_add(1); }
  void Detach() {
    lastGone_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    live_.fetch_sub(1);
  }

  // A packet went out or came in.
  void Poke() {
    busyUntil_.store((std::chrono::steady_clock::now() + kBusyFor).time_since_epoch().count());
    if (coarse_.load() && coarse_.exchange(false)) {
      std::lock_guard<std::mutex> lk(mu_);
      cv_.notify_one();
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last = Clock::now();
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (ms.count() > 0) {
        lk.unlock();
        usrsctp_handle_timers(static_cast<uint32_t>(ms.count()));
        lk.lock();
        last += ms;  // the part of a millisecond left over counts in the next step
      }
      // Marked coarse before busyUntil_ is read: a packet either sees the mark and wakes this,
      // or came early enough to be seen here.
      coarse_.store(true);
      if (Clock::now().time_since_epoch().count() < busyUntil_.load()) {
        coarse_.store(false);
        cv_.wait_until(lk, now + kFine);
      } else if (idle(now)) {
        cv_.wait(lk, [this] { return !coarse_.load(); });
        coarse_.store(false);
      } else {
        cv_.wait_until(lk, now + kCoarse, [this] { return !coarse_.load(); });
        coarse_.store(false);
      }
    }
  }

 private:
  bool idle(std::chrono::steady_clock::time_point now) const {
    if (live_.load() > 0) return false;
    const std::chrono::steady_clock::time_point gone{std::chrono::steady_clock::duration(lastGone_.load())};
    return now - gone > std::chrono::milliseconds(gLinger.load());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> coarse_{false};
  std::atomic<std::chrono::steady_clock::rep> busyUntil_{0};
  std::atomic<int> live_{0};
  std::atomic<std::chrono::steady_clock::rep> lastGone_{0};
};

std::atomic<Ticker*> gTicker{nullptr};  // set once, with the stack; lives for the process as the stack does

void poke() {
  if (Ticker* t = gTicker.load(std::memory_order_acquire)) t->Poke();
}

int sendPacket(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  poke();
  std::shared_lock<std::shared_mutex> lk(gLive);
  if (!gAddresses->count(addr)) return -1;
  return static_cast<SctpAssociation*>(addr)->output(buf, len) ? 0 : -1;
}

template <class T>
bool setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

}  // namespace

namespace testing {
void SetTimerLinger(std::chrono::milliseconds linger) { gLinger.store(linger.count()); }
}  // namespace testing

void SctpAssociation::InitStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The ticker's thread waits for the stack before it touches it; where no thread can be
    // started the stack runs its own.
    auto* ticker = new Ticker();
    auto* ready = new Signal();
    auto started = StartThread([ticker, ready] {
      pthread_setname_np(pthread_self(), "SCTP timer");
      ready->Wait();
      ticker->Run();
    });
    if (started.ok()) {
      usrsctp_init_nothreads(0, sendPacket, nullptr);
      gTicker.store(ticker, std::memory_order_release);
      ready->Close();
      started->detach();  // runs for the process, as the stack it drives lives
    } else {
      delete ticker;
      delete ready;
      usrsctp_init(0, sendPacket, nullptr);
    }
    // What peers over DTLS use: no ECN, ASCONF or AUTH (DTLS already authenticates).
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_sendspace(kSendBuffer);
    usrsctp_sysctl_set_sctp_recvspace(kRecvBuffer);
    // A full receive window is thousands of chunks; the default limit of 512 drops them.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(16 * 1024);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kStreams);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
  });
}

SctpAssociation::SctpAssociation(Output output, Handlers handlers)
    : output_(std::move(output)), handlers_(std::move(handlers)) {}

SctpAssociation::~SctpAssociation() { Close(); }

Error SctpAssociation::Start(uint16_t localPort, uint16_t remotePort, std::chrono::milliseconds heartbeat) {
  InitStack();
  std::unique_lock<std::shared_mutex> lk(sockMu_);
  if (closed_) return Error::New("rtc: SCTP: closed");
  {
    std::unique_lock<std::shared_mutex> live(gLive);
    gAddresses->insert(this);
  }
  usrsctp_register_address(this);
  registered_ = true;
  if (Ticker* t = gTicker.load(std::memory_order_acquire)) t->Attach();
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sock_) return Errorf("rtc: SCTP socket: %s", strerror(errno));
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, upcall, this);

  linger lg{1, 0};  // closing aborts at once
  const uint32_t on = 1;
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  sctp_paddrparams pp{};
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kPathMTU;
  pp.spp_hbinterval = static_cast<uint32_t>(heartbeat.count());
  const int sndbuf = static_cast<int>(kSendBuffer), rcvbuf = static_cast<int>(kRecvBuffer);
  bool ok = setOpt(sock_, SOL_SOCKET, SO_LINGER, lg) && setOpt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp) && setOpt(sock_, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
            setOpt(sock_, SOL_SOCKET, SO_RCVBUF, rcvbuf);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && setOpt(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  if (!ok) return Errorf("rtc: SCTP socket options: %s", strerror(errno));

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = this;
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Errorf("rtc: SCTP bind: %s", strerror(errno));
  }
  sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return Errorf("rtc: SCTP connect: %s", strerror(errno));
  }
  return {};
}

void SctpAssociation::OnPacket(const uint8_t* data, size_t len) {
  if (closed_) return;
  poke();
  usrsctp_conninput(this, data, len, 0);
}

void SctpAssociation::upcall(struct socket*, void* arg, int) { static_cast<SctpAssociation*>(arg)->notify(); }

void SctpAssociation::notify() {
  {
    std::lock_guard<std::mutex> lk(evMu_);
    ++evSeq_;
  }
  evCv_.notify_all();
}

uint64_t SctpAssociation::EventSeq() const {
  std::lock_guard<std::mutex> lk(evMu_);
  return evSeq_;
}

void SctpAssociation::WaitEvent(uint64_t seenSeq, TimePoint deadline) {
  std::unique_lock<std::mutex> lk(evMu_);
  evCv_.wait_until(lk, deadline, [&] { return evSeq_ != seenSeq || closed_.load(); });
}

int SctpAssociation::Read(std::span<uint8_t> buf, Message* out) {
  for (;;) {
    std::shared_lock<std::shared_mutex> lk(sockMu_);
    if (closed_) return -1;
    if (!sock_) return 0;  // not started yet
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen, &info,
                              &infoLen, &infoType, &flags);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      lk.unlock();
      return -1;
    }
    if (n == 0 && !(flags & MSG_NOTIFICATION)) {
      // End of the stream: the peer shut the association down.
      lk.unlock();
      if (handlers_.down) handlers_.down();
      return -1;
    }
    if (flags & MSG_NOTIFICATION) {
      lk.unlock();
      handleNotification(buf.data(), static_cast<size_t>(n));
      continue;
    }
    out->stream = info.rcv_sid;
    out->ppid = ntohl(info.rcv_ppid);
    out->len = static_cast<size_t>(n);
    out->complete = (flags & MSG_EOR) != 0;
    return 1;
  }
}

void SctpAssociation::handleNotification(const uint8_t* data, size_t len) {
  if (len < sizeof(sctp_notification::sctp_tlv)) return;
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(sctp_assoc_change)) return;
      uint16_t state = n->sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        if (handlers_.up) handlers_.up();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        if (handlers_.down) handlers_.down();
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      if (handlers_.down) handlers_.down();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const sctp_stream_reset_event& e = n->sn_strreset_event;
      if (len < sizeof(sctp_stream_reset_event) || !(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      size_t count = (std::min<size_t>(len, e.strreset_length) - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      for (size_t i = 0; i < count; ++i) {
        if (handlers_.reset) handlers_.reset(e.strreset_stream_list[i]);
      }
      break;
    }
    default:
      break;
  }
}

Error SctpAssociation::Send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data) {
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_ppid = htonl(ppid);
  info.snd_flags = SCTP_EOR;
  for (;;) {
    uint64_t seq = EventSeq();
    {
      std::shared_lock<std::shared_mutex> lk(sockMu_);
      if (closed_ || !sock_) return Error::New("rtc: SCTP: closed");
      ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
      if (n >= 0) return {};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("rtc: SCTP send: %s", strerror(errno));
    }
    // No room: wait for acknowledgements to free some (the upcall fires as they come).
    WaitEvent(seq, After(std::chrono::milliseconds(10)));
  }
}

size_t SctpAssociation::Buffered() const {
  std::shared_lock<std::shared_mutex> lk(sockMu_);
  if (!sock_) return 0;
  SockStat st{};
  socklen_t len = sizeof st;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, kGetSndbufUse, &st, &len) != 0) return 0;
  return st.sndbuf;
}

void SctpAssociation::Close() {
  {
    std::unique_lock<std::shared_mutex> lk(sockMu_);
    closed_ = true;
    if (sock_) {
      usrsctp_set_upcall(sock_, nullptr, nullptr);
      usrsctp_close(sock_);
      sock_ = nullptr;
    }
  }
  notify();
  if (registered_) {
    {
      std::unique_lock<std::shared_mutex> live(gLive);
      gAddresses->erase(this);
    }
    usrsctp_deregister_address(this);
    registered_ = false;
    if (Ticker* t = gTicker.load(std::memory_order_acquire)) t->Detach();
  }
}

}  // namespace qm::rtc
