#include "rtc/conn.h"

#include <algorithm>
#include <cstring>

#include "rtc/errors.h"
#include "rtc/peer_connection.h"

namespace qm::rtc {

Conn::Conn(std::shared_ptr<MessageChannel> channel, std::shared_ptr<PeerConnection> pc)
    : pc_(std::move(pc)),
      channel_(std::move(channel)),
      wbuf_(new uint8_t[kPieceSize + 1]),
      rbuf_(new uint8_t[kReadBuffer]) {}

Conn::~Conn() = default;

Error Conn::Send(std::span<const uint8_t> message) {
  std::lock_guard<std::mutex> lk(wmu_);
  size_t off = 0;
  do {
    while (channel_->Buffered() > kSendHighWater) {
      if (done_.WaitFor(std::chrono::milliseconds(1))) return ErrConnClosed;
    }
    if (done_.Closed()) return ErrConnClosed;
    size_t n = std::min(message.size() - off, kPieceSize);
    bool last = off + n == message.size();
    wbuf_[0] = last ? 0 : 1;
    if (n) std::memcpy(wbuf_.get() + 1, message.data() + off, n);
    if (channel_->Write(std::span<const uint8_t>(wbuf_.get(), n + 1))) {
      Close();
      return ErrConnClosed;
    }
    off += n;
  } while (off < message.size());
  return {};
}

Result<Bytes> Conn::Recv() {
  Bytes message;
  for (;;) {
    auto r = channel_->Read(std::span<uint8_t>(rbuf_.get(), kReadBuffer));
    if (!r.ok()) {
      Close();
      return ErrConnClosed;
    }
    size_t n = *r;
    if (n == 0) continue;
    recv_.fetch_add(n, std::memory_order_relaxed);
    message.insert(message.end(), rbuf_.get() + 1, rbuf_.get() + n);
    if (message.size() > kMaxMessage) {
      Close();
      return ErrOversized;
    }
    if (rbuf_[0] == 0) return message;
  }
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  done_.Close();
  channel_->Close();
  if (pc_) pc_->Close();
}

std::string Conn::Route() const { return pc_ ? pc_->Route() : std::string(); }

size_t Conn::Buffered() const { return channel_->Buffered(); }

}  // namespace qm::rtc
