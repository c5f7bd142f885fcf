// The file-transfer Manager: one per side of a session, carrying every file transfer of that
// connection over the session's data channel. The viewer sends files to the host (to keep, or
// for pasting there); the host announces the files copied on its clipboard and sends those the
// viewer asks for. The session hands it every message of types 0x20-0x29 (Handle); it talks
// back through Options.Send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/signal.h"
#include "files/access.h"
#include "proto/file_messages.h"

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

class Manager {
 public:
  // Starts the sending task and the staging sweep. On a system out of threads the Manager is
  // made all the same, but without its sending task it cannot work: Err says why, and whatever
  // it is given fails at once.
  static std::unique_ptr<Manager> New(Options o, Timeouts t = {});
  // Why this Manager cannot work (ErrNoThread), or no error.
  Error Err() const;
  // Ends every task as if the connection had ended, and joins them.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Dispatches one message; never waits on the other computer.
  void Handle(std::span<const uint8_t> msg);

  // Queues the paths as one batch to keep.
  Error SendFiles(const std::vector<std::string>& paths);
  // Queues them as one batch for the other computer's clipboard; the local batch id finds it in
  // Transfers, where Pasted and PasteErr tell the outcome.
  Result<uint64_t> SendToPaste(const std::vector<std::string>& paths);

  // Announces what is copied on this side's clipboard (an empty list withdraws it).
  void Announce(const std::vector<std::string>& paths);
  // The other computer's last announcement (the empty set before any).
  proto::FileSet Standing() const;
  // The same, and whether to show it as an offer (it has files and is not dismissed).
  std::pair<proto::FileSet, bool> Offered() const;
  // Hides the standing announcement until the next one arrives.
  void DismissOffer();
  // Fetches every announced file into Downloads.
  void Fetch();
  // Fetches one announced file into `dir`, placed flat; blocks until it arrived or failed and
  // gives its local path.
  Result<std::string> FetchFile(int index, const std::string& dir);

  Result<std::string> Staging() const;
  // True when the list is not empty and every path lies inside the staging folder.
  bool Staged(const std::vector<std::string>& paths) const;

  // All batches in creation order.
  std::vector<Transfer> Transfers() const;
  // Stops a batch (an unknown id is ignored); the other computer is told.
  void Cancel(uint64_t id);
  // Removes a final batch from Transfers; waiting and moving ones stay.
  void Dismiss(uint64_t id);

  struct Impl;

 private:
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::files
