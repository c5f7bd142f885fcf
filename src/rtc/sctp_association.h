// One SCTP association with usrsctp over the DTLS transport (RFC 8261, AF_CONN). Outbound
// packets go from usrsctp straight into DTLS on whichever thread produced them (a sender, or the
// loop while it handles a SACK or a timer); inbound packets come in on the loop, and the loop
// reads what they complete (Read), so no other thread ever waits on the association to read.
//
// The stack's timers run on the clock that the owner's loop moves: the association tells when
// it next needs a tick (NextTimer), from what its packets show (a delayed acknowledgement owed,
// data not yet acknowledged, a handshake or shutdown under way) and otherwise at half the
// heartbeat interval, and the loop calls OnTimer then. A quiet association so wakes for its
// keep-alives only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "base/wait.h"

struct socket;

namespace qm::rtc {

class SctpAssociation {
 public:
  struct Handlers {
    std::function<void()> up;                     // the association is established
    std::function<void()> down;                   // lost, shut down or aborted
    std::function<void(uint16_t stream)> reset;   // the peer reset an incoming stream
    // Any thread: something waits to be read (the owner reads it on its loop).
    std::function<void()> readable;
    // A thread other than the one that runs OnTimer moved NextTimer earlier.
    std::function<void()> timerSooner;
  };

  // Sends one packet; false when it cannot be sent.
  using Output = std::function<bool(const uint8_t* data, size_t len)>;

  // One message (or, when it does not fit, the first part of it) that Read returned.
  struct Message {
    uint16_t stream = 0;
    uint32_t ppid = 0;
    size_t len = 0;
    bool complete = true;  // false: more of this message follows in the next read
  };

  SctpAssociation(Output output, Handlers handlers);
  ~SctpAssociation();  // Close()
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Makes the socket and starts the association (both sides connect, RFC 8841).
  // `heartbeat`: the interval of the keep-alive heartbeats on a quiet association.
  Error Start(uint16_t localPort, uint16_t remotePort, std::chrono::milliseconds heartbeat);

  // The loop: one decrypted packet.
  void OnPacket(const uint8_t* data, size_t len);

  // The loop: reads the next data message into `buf` without waiting: 1 with a message, 0 when
  // none is there, -1 once the association is closed. Notifications are handled on the way.
  int Read(std::span<uint8_t> buf, Message* out);

  // When the association next needs OnTimer (kNoDeadline once closed). Read often and cheaply.
  TimePoint NextTimer() const;
  // The loop, at NextTimer: moves the stack's clock on, so that what is due runs.
  void OnTimer();

  // Wakes a sender waiting for room (the channel above was closed).
  void Wake() { notifySenders(); }

  // Sends one whole message, waiting while the send buffer has no room for it.
  Error Send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data);

  // Bytes queued in the send buffer (not yet sent or not yet acknowledged).
  size_t Buffered() const;

  // Ends the association at once (ABORT); readers and senders return.
  void Close();
  bool Closed() const { return closed_.load(); }

  // For the process-wide packet output of usrsctp.
  bool output(const void* data, size_t len);

  static void InitStack();

  // Every how many packets that carry data an acknowledgement goes back at the latest (the
  // delayed acknowledgement's time limit aside). No more: a sender grows its congestion window
  // by at most two packets an acknowledgement and sends at most four packets on one, so at
  // four the sender's rate falls by a third and further beyond.
  static constexpr uint32_t kSackEvery = 3;

 private:
  static void upcall(struct socket* sock, void* arg, int flags);
  void notifySenders();
  void handleNotification(const uint8_t* data, size_t len);
  // What a packet going out (`out`) or coming in shows of the timers it starts or stops.
  void notePacket(const uint8_t* data, size_t len, bool out);
  void soonest(std::atomic<int64_t>& slot, int64_t at, bool wake);

  Output output_;
  Handlers handlers_;
  mutable std::shared_mutex sockMu_;  // the socket is used shared and closed exclusively
  struct socket* sock_ = nullptr;
  std::atomic<bool> closed_{false};
  bool registered_ = false;

  // Senders waiting for room in the send buffer.
  mutable std::mutex evMu_;
  std::condition_variable evCv_;
  uint64_t evSeq_ = 0;
  std::atomic<int> senders_{0};

  // The timers, as steady-clock nanoseconds (0: none). Written under timerMu_ (packets go out
  // on several threads), read without it.
  std::mutex timerMu_;
  std::atomic<int64_t> sackDue_{0};   // an acknowledgement owed for data that came in
  std::atomic<int64_t> sendDue_{0};   // data unacknowledged: its retransmission
  std::atomic<int64_t> ctrlDue_{0};   // a handshake, shutdown or stream reset waiting for its answer
  std::atomic<int64_t> beatDue_{0};   // the next look at the heartbeat timer
  std::atomic<int64_t> rtoNs_{0};     // the path's retransmission time-out, as last read
  std::atomic<bool> established_{false};
  mutable std::atomic<int64_t> armed_{0};  // what NextTimer last told the loop (0: it is looking)
  std::atomic<int64_t> lastTick_{0};
  int64_t beatEvery_ = 0;             // set by Start
  bool sent_ = false, acked_ = false;  // under timerMu_: some data went out; some SACK came in
  uint32_t topTsn_ = 0, cumAck_ = 0;   // under timerMu_
  bool received_ = false;             // under timerMu_: some data came in,
  uint32_t inTop_ = 0;                // and the highest TSN of it
};

}  // namespace qm::rtc
