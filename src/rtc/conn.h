// Conn: an open data channel as the session's message pipe. Whole messages of up to 32 MiB
// travel in pieces of at most 16,000 bytes behind a flag byte (1: more follows, 0: last);
// the sender waits while more than 1 MiB is queued in the channel. Send may be called from
// several threads (whole messages never interleave); Recv from one receive loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/signal.h"
#include "rtc/message_channel.h"

namespace qm::rtc {

class PeerConnection;

inline constexpr size_t kPieceSize = 16000;
inline constexpr size_t kMaxMessage = 32 * 1024 * 1024;
inline constexpr size_t kSendHighWater = 1024 * 1024;   // Send waits above this
inline constexpr size_t kCongestedAbove = 512 * 1024;   // Congested above this
inline constexpr size_t kReadBuffer = 131072;

class Conn {
 public:
  // `pc` (may be null) is closed with the Conn.
  explicit Conn(std::shared_ptr<MessageChannel> channel, std::shared_ptr<PeerConnection> pc = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Fails with ErrConnClosed; a write failure closes the Conn.
  Error Send(std::span<const uint8_t> message);
  // The next whole message; ErrConnClosed, or ErrOversized beyond 32 MiB (both close the Conn).
  Result<Bytes> Recv();
  // Closes once when the connection ends for any reason.
  const Signal& Done() const { return done_; }
  // Returns at once; the peer connection closes on a task of its own.
  void Close();
  // "Relayed", "Direct (LAN)", "Direct", or empty.
  std::string Route() const;
  // Bytes queued in the channel's send buffer.
  size_t Buffered() const;
  bool Congested() const { return Buffered() > kCongestedAbove; }
  // Bytes read from the channel, flag bytes included.
  uint64_t BytesReceived() const { return recv_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<MessageChannel> channel_;
  std::mutex wmu_;
  std::unique_ptr<uint8_t[]> wbuf_;  // flag byte and the largest piece
  std::unique_ptr<uint8_t[]> rbuf_;
  Signal done_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> recv_{0};
};

}  // namespace qm::rtc
