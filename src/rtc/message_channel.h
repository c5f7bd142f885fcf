// The raw message interface under a Conn: whole channel messages in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace qm::rtc {

class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  // Waits for the next whole message and copies it into `buf`; fails once the channel is
  // closed, and for a message that does not fit.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Error Write(std::span<const uint8_t> msg) = 0;
  // Bytes written but not yet delivered.
  virtual size_t Buffered() const = 0;
  // Ends the channel; a waiting Read returns.
  virtual void Close() = 0;
};

}  // namespace qm::rtc
