// What a file-transfer Manager is made with and what it tells of its work: the options and
// waits of one connection's Manager, a batch's state as the windows see it, and why a transfer
// ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "files/access.h"

namespace qm::files {

struct Options {
  // Puts a whole message on the data channel.
  std::function<Error(std::span<const uint8_t>)> Send;
  // Bytes queued on the data channel and not yet sent; absent means 0.
  std::function<int64_t()> Buffered;
  // Absent means the process's own user.
  std::shared_ptr<const files::Access> Access;
  // Whether file transfer is allowed now; absent means always.
  std::function<bool()> Allowed;
  // Whether this side takes files that it did not ask for (true on the host).
  bool Unasked = false;
  // Puts received files on the clipboard when a to-paste batch is complete; absent means this
  // side cannot paste received files.
  std::function<Error(const std::vector<std::string>& paths)> Pasted;
  // Called after every visible change, never under the Manager's lock.
  std::function<void()> OnChange;
  qm::Logf Logf;
  // Closes when the connection ends; a default Signal never closes.
  Signal Done;
};

enum State : int {
  StateWaiting = 0,
  StateMoving = 1,
  StateDone = 2,
  StateFailed = 3,
  StateCancelled = 4,  // 2 to 4 are final
};

// What the windows see of one batch.
struct Transfer {
  uint64_t ID = 0;  // local batch id
  bool Incoming = false;
  files::State State = StateWaiting;
  int Count = 0;
  int Finished = 0;
  std::string Name;
  int64_t Total = 0;
  int64_t Done = 0;
  double Rate = 0;  // bytes per second, smoothed
  std::string Err;  // empty when cancelled on this side
  std::string Folder;
  bool Paste = false;
  bool Pasted = false;
  std::string PasteErr;
  std::vector<std::string> Placed;
};

// "cancelled" (stopped on this side) and "the connection ended".
extern const Error ErrCancelled;
extern const Error ErrConnectionEnded;

// A reason that the other computer gave when it refused or cancelled a file.
struct Refusal {
  std::string Reason;
};

// The waits of the protocol. Tests shorten them; everything else uses the defaults.
struct Timeouts {
  std::chrono::nanoseconds Accept = std::chrono::seconds(20);    // for FileAccept
  std::chrono::nanoseconds Arrived = std::chrono::seconds(120);  // for FileDone after FileEnd
  std::chrono::nanoseconds Stall = std::chrono::seconds(60);     // no acknowledgement progress
  std::chrono::nanoseconds Idle = std::chrono::seconds(60);      // no piece of an incoming file
  std::chrono::nanoseconds Answer = std::chrono::seconds(20);    // first file of a request
  std::chrono::nanoseconds StagingAge = std::chrono::hours(24);  // staging entries older are swept
};

}  // namespace qm::files
