// The clipboard-text synchroniser of one side of a session: it watches the local Board, sends
// new local text to the other computer, and writes text that arrives from it, never sending
// back what it has just written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "clip/board.h"

namespace qm::clip {

inline constexpr std::chrono::milliseconds kDefaultEvery{300};

class Syncer {
 public:
  // Hands a text to the other computer. Called with the Syncer's lock held, so it must not
  // block for long: queue the message or start a task, and return.
  using Send = std::function<void(const std::string& text)>;
  // Whether syncing is allowed now.
  using Active = std::function<bool()>;

  // Polls the board until `done` closes: one step at once, then one every interval.
  void Run(const Signal& done);

  // Text that arrived from the other computer: written at once while active, otherwise kept
  // (only the latest) for the next active step.
  void Receive(const std::string& text);

  // One poll of the board, as Run makes every interval.
  void Step();

 private:
  friend std::unique_ptr<Syncer> New(Board*, Send, Active, bool, std::chrono::nanoseconds, const Clock&);
  Syncer(Board* board, Send send, Active active, std::chrono::nanoseconds every, const Clock& clock);

  void writeLocked(const std::string& text);

  Board* const board_;
  const Send send_;
  const Active active_;
  const std::chrono::nanoseconds every_;
  const Clock& clock_;

  std::mutex m_;
  uint32_t seq_ = 0;      // the board number last handled (sent, written or skipped)
  std::string text_;      // the last text sent or written
  std::optional<std::string> pending_;  // received while inactive, not yet written
  TimePoint pendingAt_{};
  uint32_t seen_ = 0;     // the board number last observed
  TimePoint changedAt_{};  // when seen_ last changed
};

// A Syncer over `board` (null: System). A null `active` means always active; an interval of 0
// or less means kDefaultEvery. With `sendFirst` false the text already on the board counts as
// handled; with it true the first active step sends it (unless the board's number is 0).
// `clock` times the arrival of texts and of local changes.
std::unique_ptr<Syncer> New(Board* board, Syncer::Send send, Syncer::Active active, bool sendFirst,
                            std::chrono::nanoseconds every, const Clock& clock = SystemClock());

}  // namespace qm::clip
