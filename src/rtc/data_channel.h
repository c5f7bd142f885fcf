// One data channel on the SCTP association, opened by the data-channel establishment protocol
// (RFC 8832): the creating side sends DATA_CHANNEL_OPEN when the association comes up; the
// accepting side acknowledges every OPEN but takes only the one with the expected label.
// Ordered and reliable; binary messages (RFC 8831).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/message_channel.h"
#include "rtc/sctp_association.h"

namespace qm::rtc {

// DATA_CHANNEL_OPEN for a reliable, ordered channel of `label` without a sub-protocol.
std::vector<uint8_t> OpenMessage(std::string_view label);
// The label of a well-formed DATA_CHANNEL_OPEN; nothing for any other message.
std::optional<std::string> OpenLabel(std::span<const uint8_t> msg);

class DataChannel final : public MessageChannel {
 public:
  struct Handlers {
    std::function<void()> open;    // the channel can carry messages
    std::function<void()> closed;  // the association went down or the peer reset the stream
  };

  DataChannel(std::string label, bool creator, Handlers handlers);

  // Before the association starts: the association this channel runs on.
  void Attach(std::shared_ptr<SctpAssociation> sctp);
  // The creator's stream (even for the DTLS client, odd for the server).
  void SetStream(uint16_t stream) { stream_ = stream; }

  // Events of the association (the handlers it was made with forward here).
  void OnUp();
  void OnDown();
  void OnReset(uint16_t stream);

  // The loop, before the channel opens: handles what arrived (the OPEN, notifications).
  void PumpUntilOpen();
  bool IsOpen() const { return open_.load(); }
  const std::string& label() const { return label_; }

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> msg) override;
  size_t Buffered() const override;
  void Close() override;

 private:
  // 1 with a message of this channel in buf[0..*len), 0 when nothing waits (or, `untilOpen`,
  // once the channel has opened), -1 when closed.
  int readOneLocked(std::span<uint8_t> buf, size_t* len, bool untilOpen);
  void handleControl(uint16_t stream, const uint8_t* data, size_t len);
  void markOpen();

  const std::string label_;
  const bool creator_;
  Handlers handlers_;
  std::shared_ptr<SctpAssociation> sctp_;
  std::atomic<uint16_t> stream_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> upSeen_{false};
  std::mutex readMu_;            // one reader at a time: the loop before opening, then Read
  std::vector<uint8_t> scratch_;  // for what is read and dropped

  // A message that arrives in parts (larger than the buffer, or delivered partially).
  bool inPart_ = false;
  bool partDrop_ = false;      // not ours, or too large: the rest is read and dropped
  bool partTooLarge_ = false;
  size_t partLen_ = 0;
  uint16_t partStream_ = 0;
  uint32_t partPpid_ = 0;
};

}  // namespace qm::rtc
