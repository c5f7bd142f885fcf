// The file-transfer Manager: one per side of a session, carrying every file transfer of that
// connection over the session's data channel. The viewer sends files to the host (to keep, or
// for pasting there); the host announces the files copied on its clipboard and sends those the
// viewer asks for. The session hands it every message of types 0x20-0x29 (Handle); it talks
// back through Options.Send.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "files/transfers.h"
#include "proto/file_messages.h"

namespace qm::files {

struct ManagerImpl;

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


 private:
  explicit Manager(std::unique_ptr<ManagerImpl> impl);
  std::unique_ptr<ManagerImpl> impl_;
};

}  // namespace qm::files
