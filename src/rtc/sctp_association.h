// One SCTP association with usrsctp over the DTLS transport (RFC 8261, AF_CONN). Outbound
// packets go from usrsctp straight into DTLS on whichever thread produced them (a sender, the
// loop while it handles a SACK, or the stack's timer thread); inbound packets come in on the loop.
// Reading is non-blocking with a wait for the next arrival, so the one reader of a channel
// reads on its own thread, and an unread channel stops the peer through the receive window.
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

  // Reads the next data message into `buf` without waiting: 1 with a message, 0 when none is
  // there, -1 once the association is closed. Notifications are handled on the way.
  int Read(std::span<uint8_t> buf, Message* out);
  // Waits until something may be readable (or writable), the association closes, or `deadline`.
  void WaitEvent(uint64_t seenSeq, TimePoint deadline);
  uint64_t EventSeq() const;
  // Wakes every WaitEvent (a reader whose channel was closed above this layer).
  void Wake() { notify(); }

  // Sends one whole message, waiting while the send buffer has no room for it.
  Error Send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data);

  // Bytes queued in the send buffer (not yet sent or not yet acknowledged).
  size_t Buffered() const;

  // Ends the association at once (ABORT); readers and senders return.
  void Close();
  bool Closed() const { return closed_.load(); }

  // For the process-wide packet output of usrsctp.
  bool output(const void* data, size_t len) { return output_(static_cast<const uint8_t*>(data), len); }

  static void InitStack();

 private:
  static void upcall(struct socket* sock, void* arg, int flags);
  void notify();
  void handleNotification(const uint8_t* data, size_t len);

  Output output_;
  Handlers handlers_;
  mutable std::shared_mutex sockMu_;  // the socket is used shared and closed exclusively
  struct socket* sock_ = nullptr;
  std::atomic<bool> closed_{false};
  bool registered_ = false;

  mutable std::mutex evMu_;
  std::condition_variable evCv_;
  uint64_t evSeq_ = 0;
};

}  // namespace qm::rtc
