#include "rtc/sctp_association.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_set>

#if defined(__x86_64__) || defined(__i386__)
#define QM_CRC32C_SSE42 1
#include <nmmintrin.h>
#endif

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

// Whether the stack runs on our clock (usrsctp_init_nothreads), moved by Advance; else its own
// timer thread moves it.
std::atomic<bool> gOwnClock{false};

// Moves the stack's clock to now, running the timers that fell due. The clock only moves when
// told, so it is brought up to now before anything that may start a timer too: a timer started
// on a clock that lags would fire early by the lag. One step at a time (the stack keeps the timer
// it is running in globals), and only whole milliseconds, the rest left for the next step.
void advance() {
  if (!gOwnClock.load(std::memory_order_relaxed)) return;
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
  if (ms.count() <= 0) return;
  last += ms;
  usrsctp_handle_timers(static_cast<uint32_t>(ms.count()));
}

// How long the stack's clock goes on after an association closed: its socket and association
// may be freed by timers of their own. Each live association's loop moves the clock itself;
// this only serves the clean-up of those that went.
std::atomic<std::chrono::milliseconds::rep> gLinger{60000};

class Lingerer {
 public:
  static constexpr auto kStep = std::chrono::milliseconds(250);

  // An association closed.
  void Closed() {
    std::lock_guard<std::mutex> lk(mu_);
    until_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(gLinger.load());
    cv_.notify_one();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return std::chrono::steady_clock::now() < until_; });
      while (std::chrono::steady_clock::now() < until_) {
        lk.unlock();
        advance();
        lk.lock();
        cv_.wait_for(lk, kStep);
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point until_{};
};

std::atomic<Lingerer*> gLingerer{nullptr};  // set once, with the stack; lives for the process as the stack does

// The packet's checksum (CRC32c, RFC 9260 appendix B) is ours where the processor has an
// instruction for it: usrsctp's table code was a tenth of a receiving viewer's connection loop.
// The stack is then told the checksum is offloaded; it neither fills one in nor checks one, so
// every packet out gets its checksum here and every packet in is checked here, as before.
constexpr size_t kSctpHeader = 12, kChecksumAt = 8;

#if defined(QM_CRC32C_SSE42)
__attribute__((target("sse4.2"))) uint32_t crc32cUpdate(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  crc = static_cast<uint32_t>(c);
  for (; n > 0; p++, n--) crc = _mm_crc32_u8(crc, *p);
  return crc;
}
bool gOwnChecksum = false;  // set once, before the first association
#else
uint32_t crc32cUpdate(uint32_t, const uint8_t*, size_t) { return 0; }
constexpr bool gOwnChecksum = false;
#endif

// The checksum field's value, as it lies in the packet, with the field itself read as zero.
uint32_t checksumOf(const uint8_t* p, size_t len) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t crc = crc32cUpdate(0xFFFFFFFFu, p, kChecksumAt);
  crc = crc32cUpdate(crc, kZero, 4);
  crc = ~crc32cUpdate(crc, p + kChecksumAt + 4, len - kChecksumAt - 4);
  // The CRC's low byte goes first on the wire, so its bytes lie in little-endian order.
  const uint8_t b[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

int sendPacket(void* addr, void* buf, size_t len, uint8_t, uint8_t) {
  std::shared_lock<std::shared_mutex> lk(gLive);
  if (!gAddresses->count(addr)) return -1;
  if (gOwnChecksum && len >= kSctpHeader) {
    const uint32_t sum = checksumOf(static_cast<const uint8_t*>(buf), len);
    std::memcpy(static_cast<uint8_t*>(buf) + kChecksumAt, &sum, 4);
  }
  return static_cast<SctpAssociation*>(addr)->output(buf, len) ? 0 : -1;
}

int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Timers are looked at this long after they are due: the stack counts whole milliseconds of a
// clock that may lag ours by one.
constexpr int64_t kSlackNs = 2'000'000;
// While the association is being set up or ended, its timers are looked at this often.
constexpr int64_t kUnsettledNs = 50'000'000;
// The delayed acknowledgement's time limit.
constexpr uint32_t kSackDelayMs = 20;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Serial-number order of TSNs (RFC 1982): a comes after b.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// Chunk types (RFC 9260, RFC 6525) whose sender waits for an answer on a timer.
bool answered(uint8_t type) {
  switch (type) {
    case 1:    // INIT
    case 10:   // COOKIE ECHO
    case 7:    // SHUTDOWN
    case 8:    // SHUTDOWN ACK
    case 130:  // RE-CONFIG
      return true;
  }
  return false;
}

template <class T>
bool setOpt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof v) == 0;
}

}  // namespace

namespace testing {
void SetTimerLinger(std::chrono::milliseconds linger) { gLinger.store(linger.count()); }
bool OwnChecksum() { return gOwnChecksum; }
uint32_t Checksum(const uint8_t* packet, size_t len) {
  return len >= kSctpHeader ? checksumOf(packet, len) : 0;
}
}  // namespace testing

void SctpAssociation::InitStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The loops of the associations move the stack's clock, instead of usrsctp's own timer
    // thread, which wakes every 10 ms for as long as the process lives (and its raw-socket
    // threads, which poll for native SCTP that the data channel never uses). Where the thread
    // that serves closed associations cannot start, the stack runs its own.
    auto* lingerer = new Lingerer();
    auto* ready = new Signal();
    auto started = StartThread([lingerer, ready] {
      pthread_setname_np(pthread_self(), "SCTP timer");
      ready->Wait();
      lingerer->Run();
    });
    if (started.ok()) {
      usrsctp_init_nothreads(0, sendPacket, nullptr);
      gOwnClock.store(true);
      gLingerer.store(lingerer, std::memory_order_release);
      ready->Close();
      started->detach();  // runs for the process, as the stack it drives lives
    } else {
      delete lingerer;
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
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(kSackDelayMs);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
#if defined(QM_CRC32C_SSE42)
    if (__builtin_cpu_supports("sse4.2")) {
      usrsctp_enable_crc32c_offload();
      gOwnChecksum = true;
    }
#endif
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
  // Half the interval: a heartbeat falls due at the interval plus a share of the time-out,
  // and is then late by half the interval at most.
  beatEvery_ = std::max<int64_t>(std::chrono::nanoseconds(heartbeat).count() / 2, 10'000'000);
  lastTick_ = nowNs();
  beatDue_ = lastTick_.load() + beatEvery_;
  rtoNs_ = 1'000'000'000;  // the initial time-out, until the path's own is known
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
  // A receiver of bulk data: an acknowledgement for every kSackEvery packets rather than every
  // second one, each costing a datagram and a DTLS record; the time limit stays. Packets out of
  // order or duplicated are still acknowledged at once (RFC 9260, 6.2).
  sctp_sack_info sack{};
  sack.sack_assoc_id = SCTP_FUTURE_ASSOC;
  sack.sack_delay = kSackDelayMs;
  sack.sack_freq = kSackEvery;
  const int sndbuf = static_cast<int>(kSendBuffer), rcvbuf = static_cast<int>(kRecvBuffer);
  bool ok = setOpt(sock_, SOL_SOCKET, SO_LINGER, lg) && setOpt(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_INITMSG, init) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp) &&
            setOpt(sock_, IPPROTO_SCTP, SCTP_DELAYED_SACK, sack) && setOpt(sock_, SOL_SOCKET, SO_SNDBUF, sndbuf) &&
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
  advance();
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return Errorf("rtc: SCTP connect: %s", strerror(errno));
  }
  return {};
}

bool SctpAssociation::output(const void* data, size_t len) {
  notePacket(static_cast<const uint8_t*>(data), len, true);
  return output_(static_cast<const uint8_t*>(data), len);
}

void SctpAssociation::OnPacket(const uint8_t* data, size_t len) {
  if (closed_) return;
  if (gOwnChecksum) {
    uint32_t sum;
    if (len < kSctpHeader) return;
    std::memcpy(&sum, data + kChecksumAt, 4);
    if (sum != checksumOf(data, len)) return;  // damaged: dropped, as the stack itself would
  }
  // The stack's clock first: the acknowledgement timer the stack starts for this packet runs
  // from it, so the time noted for the packet is no earlier. Noted the other way round, a pause
  // of this thread between the two let the stack's timer fall due after ours, and the
  // acknowledgement then waited for the heartbeat.
  advance();
  // Noted before the input: what the stack answers at once (an acknowledgement) goes out inside it.
  notePacket(data, len, false);
  usrsctp_conninput(this, data, len, 0);
}

void SctpAssociation::soonest(std::atomic<int64_t>& slot, int64_t at, bool wake) {
  const int64_t was = slot.load(std::memory_order_relaxed);
  if (was != 0 && was <= at) return;
  slot.store(at);
  // The loop looks at NextTimer before it waits: only a time moved before the one it waits for
  // needs to wake it (or any, while it looks: it may not have seen this one).
  if (!wake || !handlers_.timerSooner) return;
  const int64_t armed = armed_.load();
  if (armed == 0 || at < armed) handlers_.timerSooner();
}

void SctpAssociation::notePacket(const uint8_t* p, size_t len, bool out) {
  bool data = false, sack = false, control = false;
  uint32_t topTsn = 0, cumAck = 0;
  for (size_t off = 12; off + 4 <= len;) {
    const uint8_t type = p[off];
    const size_t l = be16(p + off + 2);
    if (l < 4 || off + l > len) break;
    if (type == 0 && l >= 16) {  // DATA
      const uint32_t tsn = be32(p + off + 4);
      if (!data || after(tsn, topTsn)) topTsn = tsn;
      data = true;
    } else if ((type == 3 || type == 16) && l >= 16) {  // SACK, NR-SACK
      sack = true;
      cumAck = be32(p + off + 4);
    } else if (answered(type)) {
      control = true;
    }
    off += (l + 3) & ~size_t(3);
  }
  if (!data && !sack && !control) return;
  const int64_t now = nowNs();
  const int64_t rto = rtoNs_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lk(timerMu_);
  if (out) {
    // An acknowledgement settles what it covers. Data noted on the way in but not yet taken
    // in by the stack (a timer of the stack ran in between) is owed one of its own.
    if (sack) {
      const bool owed = received_ && after(inTop_, cumAck);
      sackDue_.store(owed ? now + int64_t(kSackDelayMs) * 1'000'000 + kSlackNs : 0, std::memory_order_relaxed);
    }
    if (control) soonest(ctrlDue_, now + rto + kSlackNs, true);
    if (data) {
      // The retransmission timer starts with the first data outstanding.
      const bool outstanding = sent_ && (!acked_ || after(topTsn_, cumAck_));
      if (!sent_ || after(topTsn, topTsn_)) topTsn_ = topTsn;
      sent_ = true;
      if (!outstanding) soonest(sendDue_, now + rto + kSlackNs, true);
    }
    return;
  }
  if (data && (!received_ || after(topTsn, inTop_))) {
    inTop_ = topTsn;
    received_ = true;
  }
  if (data && sackDue_.load(std::memory_order_relaxed) == 0) {
    sackDue_.store(now + int64_t(kSackDelayMs) * 1'000'000 + kSlackNs, std::memory_order_relaxed);
  }
  if (sack && (!acked_ || after(cumAck, cumAck_))) {
    // New data acknowledged: the retransmission timer starts again, or stops with nothing left.
    acked_ = true;
    cumAck_ = cumAck;
    const bool outstanding = sent_ && after(topTsn_, cumAck_);
    sendDue_.store(outstanding ? now + rto + kSlackNs : 0, std::memory_order_relaxed);
  }
  if (control && ctrlDue_.load(std::memory_order_relaxed) == 0) {
    // The peer's handshake or shutdown: ours follows from it.
    ctrlDue_.store(now + rto + kSlackNs, std::memory_order_relaxed);
  }
}

TimePoint SctpAssociation::NextTimer() const {
  if (closed_.load(std::memory_order_relaxed) || beatDue_.load(std::memory_order_relaxed) == 0) return kNoDeadline;
  // Cleared before the times are read and set after: a sender that moves one earlier meanwhile
  // either is seen here or sees that it must wake the loop.
  armed_.store(0);
  int64_t at = beatDue_.load(std::memory_order_relaxed);
  if (!established_.load(std::memory_order_relaxed)) at = std::min(at, lastTick_.load(std::memory_order_relaxed) + kUnsettledNs);
  for (const std::atomic<int64_t>* slot : {&sackDue_, &sendDue_, &ctrlDue_}) {
    const int64_t t = slot->load();
    if (t != 0) at = std::min(at, t);
  }
  armed_.store(at);
  return TimePoint(SteadyClock::duration(at));
}

void SctpAssociation::OnTimer() {
  advance();
  const int64_t now = nowNs();
  lastTick_ = now;
  {
    std::shared_lock<std::shared_mutex> lk(sockMu_);
    sctp_status st{};
    socklen_t len = sizeof st;
    if (sock_ && !closed_ && usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0 &&
        st.sstat_primary.spinfo_rto > 0) {
      rtoNs_.store(int64_t(st.sstat_primary.spinfo_rto) * 1'000'000, std::memory_order_relaxed);
    }
  }
  const int64_t rto = rtoNs_.load(std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    // What was due has run by now (the slack covers the stack's rounding).
    if (beatDue_ <= now) beatDue_ = now + beatEvery_;
    if (int64_t t = sackDue_; t != 0 && t <= now) sackDue_ = 0;
    if (int64_t t = ctrlDue_; t != 0 && t <= now) ctrlDue_ = 0;  // a retransmission starts it again
    if (int64_t t = sendDue_; t != 0 && t <= now) {
      // The retransmission went, and its timer started again with the time-out backed off.
      const bool outstanding = sent_ && (!acked_ || after(topTsn_, cumAck_));
      sendDue_ = outstanding ? now + rto + kSlackNs : 0;
    }
  }
}

void SctpAssociation::upcall(struct socket* sock, void* arg, int) {
  auto* a = static_cast<SctpAssociation*>(arg);
  const int events = usrsctp_get_events(sock);
  if (events < 0) return;
  if ((events & (SCTP_EVENT_READ | SCTP_EVENT_ERROR)) && a->handlers_.readable) a->handlers_.readable();
  if (events & (SCTP_EVENT_WRITE | SCTP_EVENT_ERROR)) a->notifySenders();
}

void SctpAssociation::notifySenders() {
  {
    std::lock_guard<std::mutex> lk(evMu_);
    ++evSeq_;
  }
  if (senders_.load() > 0) evCv_.notify_all();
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
        established_ = true;
        ctrlDue_ = 0;  // the handshake was answered
        if (handlers_.up) handlers_.up();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC) {
        established_ = false;
        if (handlers_.down) handlers_.down();
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      established_ = false;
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
  struct Waiting {
    std::atomic<int>& n;
    explicit Waiting(std::atomic<int>& c) : n(c) { ++n; }
    ~Waiting() { --n; }
  };
  std::optional<Waiting> waiting;
  for (;;) {
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lk(evMu_);
      seq = evSeq_;
    }
    {
      std::shared_lock<std::shared_mutex> lk(sockMu_);
      if (closed_ || !sock_) return Error::New("rtc: SCTP: closed");
      advance();
      ssize_t n = usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
      if (n >= 0) return {};
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errorf("rtc: SCTP send: %s", strerror(errno));
    }
    // No room: wait for acknowledgements to free some (the upcall fires as they come).
    if (!waiting) {
      waiting.emplace(senders_);
      continue;  // counted before the sequence is read again, so no wake-up is missed
    }
    std::unique_lock<std::mutex> lk(evMu_);
    evCv_.wait_until(lk, After(std::chrono::milliseconds(10)), [&] { return evSeq_ != seq || closed_.load(); });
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
      advance();
      usrsctp_close(sock_);
      sock_ = nullptr;
    }
  }
  notifySenders();
  if (registered_) {
    {
      std::unique_lock<std::shared_mutex> live(gLive);
      gAddresses->erase(this);
    }
    usrsctp_deregister_address(this);
    registered_ = false;
    if (Lingerer* l = gLingerer.load(std::memory_order_acquire)) l->Closed();
  }
}

}  // namespace qm::rtc
