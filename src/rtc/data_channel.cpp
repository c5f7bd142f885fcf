#include "rtc/data_channel.h"

#include "base/format.h"
#include "rtc/errors.h"

namespace qm::rtc {
namespace {

// Payload protocol identifiers (RFC 8831).
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinaryPartial = 52;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringPartial = 54;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;

// Message types of the establishment protocol (RFC 8832).
constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr uint8_t kReliableOrdered = 0x00;

bool isData(uint32_t ppid) {
  return ppid == kPpidString || ppid == kPpidBinary || ppid == kPpidBinaryPartial || ppid == kPpidStringPartial ||
         ppid == kPpidStringEmpty || ppid == kPpidBinaryEmpty;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::vector<uint8_t> OpenMessage(std::string_view label) {
  std::vector<uint8_t> open = {kOpen, kReliableOrdered, 0x01, 0x00, 0, 0, 0, 0};  // priority 256, no limit
  open.push_back(static_cast<uint8_t>(label.size() >> 8));
  open.push_back(static_cast<uint8_t>(label.size()));
  open.push_back(0);  // no sub-protocol
  open.push_back(0);
  open.insert(open.end(), label.begin(), label.end());
  return open;
}

std::optional<std::string> OpenLabel(std::span<const uint8_t> msg) {
  if (msg.size() < 12 || msg[0] != kOpen) return std::nullopt;
  size_t labelLen = be16(&msg[8]), protoLen = be16(&msg[10]);
  if (12 + labelLen + protoLen > msg.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(&msg[12]), labelLen);
}

DataChannel::DataChannel(std::string label, bool creator, Handlers handlers)
    : label_(std::move(label)), creator_(creator), handlers_(std::move(handlers)), scratch_(64 * 1024) {}

void DataChannel::Attach(std::shared_ptr<SctpAssociation> sctp) { sctp_ = std::move(sctp); }

void DataChannel::OnUp() {
  if (!creator_ || upSeen_.exchange(true)) return;
  if (sctp_->Send(stream_, kPpidControl, OpenMessage(label_))) {
    OnDown();
    return;
  }
  // The creator may send at once, ahead of the ACK (RFC 8832 section 6).
  markOpen();
}

void DataChannel::OnDown() {
  if (closed_.exchange(true)) return;
  closeInbox();
  if (sctp_) sctp_->Wake();
  if (handlers_.closed) handlers_.closed();
}

void DataChannel::OnReset(uint16_t stream) {
  if (open_ && stream == stream_) OnDown();
}

void DataChannel::markOpen() {
  if (open_.exchange(true)) return;
  if (handlers_.open) handlers_.open();
}

void DataChannel::closeInbox() {
  { std::lock_guard<std::mutex> lk(inMu_); }  // a reader about to wait sees closed_ first
  inCv_.notify_all();
}

void DataChannel::handleControl(uint16_t stream, const uint8_t* data, size_t len) {
  auto label = OpenLabel({data, len});
  if (!label) return;  // an ACK needs nothing
  // Every announced channel is acknowledged; only ours is used.
  const uint8_t ack[] = {kAck};
  if (sctp_->Send(stream, kPpidControl, ack)) return;
  if (!creator_ && !open_ && *label == label_) {
    stream_ = stream;
    markOpen();
  }
}

int DataChannel::readOneLocked() {
  for (;;) {
    if (closed_) return -1;
    SctpAssociation::Message m;
    int r = sctp_->Read(scratch_, &m);
    if (r <= 0) return r;
    if (!inPart_) {
      partStream_ = m.stream;
      partPpid_ = m.ppid;
      partTooLarge_ = false;
      msg_.clear();
      bool ours = open_ && m.stream == stream_ && isData(m.ppid);
      partDrop_ = !ours && m.ppid != kPpidControl;
    }
    if (!partDrop_) {
      if (msg_.size() + m.len > kMaxMessage) {
        partDrop_ = true;
        partTooLarge_ = true;
        msg_ = Bytes();
      } else {
        msg_.insert(msg_.end(), scratch_.begin(), scratch_.begin() + long(m.len));
      }
    }
    inPart_ = !m.complete;
    if (inPart_) continue;

    bool ours = open_ && partStream_ == stream_ && isData(partPpid_);
    if (partTooLarge_) {
      partDrop_ = false;
      if (ours) return -1;  // a message of ours larger than the channel takes
      continue;
    }
    if (partDrop_) {
      partDrop_ = false;
      continue;
    }
    if (partPpid_ == kPpidControl) {
      handleControl(partStream_, msg_.data(), msg_.size());
      msg_.clear();
      // The peer may send right behind its OPEN: that message is taken next.
      continue;
    }
    // The empty forms carry one byte that is not part of the message.
    if (partPpid_ == kPpidStringEmpty || partPpid_ == kPpidBinaryEmpty) msg_.clear();
    return 1;
  }
}

namespace {
// What a message counts for in the inbox beyond its bytes, so that empty ones fill it too.
constexpr size_t kInboxOverhead = 64;
}  // namespace

void DataChannel::Pump() {
  std::lock_guard<std::mutex> lk(pumpMu_);
  std::vector<Bytes> batch;
  for (;;) {
    if (closed_) return;
    size_t room;
    {
      std::lock_guard<std::mutex> in(inMu_);
      room = inboxBytes_ < kInboxBytes ? kInboxBytes - inboxBytes_ : 0;
      if (room == 0) {
        full_ = true;
        return;
      }
    }
    // Taken without the inbox's lock, then handed over at once.
    int r = 1;
    size_t taken = 0;
    while (taken < room && (r = readOneLocked()) > 0) {
      taken += msg_.size() + kInboxOverhead;
      batch.push_back(std::move(msg_));
      msg_ = Bytes();
    }
    if (!batch.empty()) {
      {
        std::lock_guard<std::mutex> in(inMu_);
        for (Bytes& m : batch) {
          inboxBytes_ += m.size() + kInboxOverhead;
          inbox_.push_back(std::move(m));
        }
      }
      batch.clear();
      unseen_ = true;
    }
    if (r < 0) {
      OnDown();
      return;
    }
    if (r == 0) return;
  }
}

void DataChannel::WakeReader() {
  if (unseen_.exchange(false)) inCv_.notify_one();
}

Result<size_t> DataChannel::Read(std::span<uint8_t> buf) {
  Bytes m;
  bool room = false;
  {
    std::unique_lock<std::mutex> lk(inMu_);
    if (inbox_.empty() && !closed_) {
      waiting_.store(true);
      inCv_.wait(lk, [&] { return closed_.load() || !inbox_.empty(); });
      waiting_.store(false);
    }
    if (closed_) return ErrConnClosed;
    m = std::move(inbox_.front());
    inbox_.pop_front();
    inboxBytes_ -= m.size() + kInboxOverhead;
    if (full_ && inboxBytes_ < kInboxBytes / 2) {
      full_ = false;
      room = true;
    }
  }
  if (room) {
    if (handlers_.room) {
      handlers_.room();
    } else {
      Pump();
      WakeReader();
    }
  }
  if (m.size() > buf.size()) {
    OnDown();  // a message no buffer of the reader's can hold
    return ErrConnClosed;
  }
  std::copy(m.begin(), m.end(), buf.begin());
  return m.size();
}

Error DataChannel::Write(std::span<const uint8_t> msg) {
  if (closed_ || !open_) return ErrConnClosed;
  static const uint8_t kEmpty[1] = {0};
  if (msg.empty()) return sctp_->Send(stream_, kPpidBinaryEmpty, kEmpty);
  return sctp_->Send(stream_, kPpidBinary, msg);
}

size_t DataChannel::Buffered() const { return sctp_ ? sctp_->Buffered() : 0; }

void DataChannel::Close() {
  closed_ = true;
  closeInbox();
  if (sctp_) sctp_->Wake();
}

}  // namespace qm::rtc
