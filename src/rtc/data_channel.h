// One data channel on the SCTP association, opened by the data-channel establishment protocol
// (RFC 8832): the creating side sends DATA_CHANNEL_OPEN when the association comes up; the
// accepting side acknowledges every OPEN but takes only the one with the expected label.
// Ordered and reliable; binary messages (RFC 8831).
//
// The connection's loop takes what the association completes (Pump, after each packet) into
// the channel's inbox, and wakes the reader once for all of it (WakeReader, before the loop
// waits again, or at once for a reader that waits on an empty inbox), so that a burst of
// messages costs the reader one wake-up or two and the reader never touches the association. The inbox holds at most about 1 MiB: beyond that the loop leaves
// the rest to the association, whose receive window then slows the peer, until the reader has
// taken enough.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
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
    // The reader made room in a full inbox: Pump again on the loop (any thread). Without it
    // the reader pumps itself.
    std::function<void()> room;
  };

  // The largest message taken (what the channel's description offers the peer).
  static constexpr size_t kMaxMessage = 262144;
  // The inbox holds this much before the loop stops taking, and takes again below half of it.
  static constexpr size_t kInboxBytes = 1024 * 1024;

  DataChannel(std::string label, bool creator, Handlers handlers);

  // Before the association starts: the association this channel runs on.
  void Attach(std::shared_ptr<SctpAssociation> sctp);
  // The creator's stream (even for the DTLS client, odd for the server).
  void SetStream(uint16_t stream) { stream_ = stream; }

  // Events of the association (the handlers it was made with forward here).
  void OnUp();
  void OnDown();
  void OnReset(uint16_t stream);

  // The loop: takes what the association holds (the OPEN, notifications, messages of the
  // channel) while the inbox has room.
  void Pump();
  // The loop, once it has handled what was ready: wakes the reader when messages came since.
  void WakeReader();
  // The reader waits on an empty inbox (any thread).
  bool ReaderWaiting() const { return waiting_.load(); }
  bool IsOpen() const { return open_.load(); }
  const std::string& label() const { return label_; }

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Write(std::span<const uint8_t> msg) override;
  size_t Buffered() const override;
  void Close() override;

 private:
  // Under pumpMu_: 1 with a whole message of this channel in msg_, 0 when nothing complete
  // waits, -1 when closed.
  int readOneLocked();
  void handleControl(uint16_t stream, const uint8_t* data, size_t len);
  void markOpen();
  void closeInbox();

  const std::string label_;
  const bool creator_;
  Handlers handlers_;
  std::shared_ptr<SctpAssociation> sctp_;
  std::atomic<uint16_t> stream_{0};
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> upSeen_{false};

  std::mutex pumpMu_;            // one taker at a time: the loop (or the reader, without a loop)
  std::vector<uint8_t> scratch_;  // what is read from the association, a part at a time
  Bytes msg_;                     // the message being taken
  // A message that arrives in parts (larger than the scratch buffer, or delivered partially).
  bool inPart_ = false;
  bool partDrop_ = false;      // not ours, or too large: the rest is read and dropped
  bool partTooLarge_ = false;
  uint16_t partStream_ = 0;
  uint32_t partPpid_ = 0;

  std::mutex inMu_;
  std::condition_variable inCv_;
  std::deque<Bytes> inbox_;  // under inMu_, as the next two
  size_t inboxBytes_ = 0;
  bool full_ = false;      // the loop stopped taking: the reader asks for more once it made room
  std::atomic<bool> unseen_{false};  // messages came since the reader was last woken
  std::atomic<bool> waiting_{false};  // the reader waits for the inbox to fill
};

}  // namespace qm::rtc
