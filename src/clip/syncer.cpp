#include "clip/syncer.h"

#include <algorithm>

namespace qm::clip {

Syncer::Syncer(Board* board, Send send, Active active, std::chrono::nanoseconds every, const Clock& clock)
    : board_(board ? board : &System),
      send_(std::move(send)),
      active_(active ? std::move(active) : Active([] { return true; })),
      every_(every > std::chrono::nanoseconds::zero() ? every : kDefaultEvery),
      clock_(clock) {}

std::unique_ptr<Syncer> New(Board* board, Syncer::Send send, Syncer::Active active, bool sendFirst,
                            std::chrono::nanoseconds every, const Clock& clock) {
  std::unique_ptr<Syncer> s(new Syncer(board, std::move(send), std::move(active), every, clock));
  s->seen_ = s->board_->Seq();
  if (!sendFirst) s->seq_ = s->seen_;
  return s;
}

void Syncer::Run(const Signal& done) {
  Step();
  TimePoint next = SteadyClock::now() + every_;
  while (!done.WaitUntil(next)) {
    Step();
    // Like a ticker: a late step is followed by at most one at once, not by a burst.
    next = std::max(next + every_, SteadyClock::now());
  }
}

void Syncer::Step() {
  std::lock_guard<std::mutex> lk(m_);
  uint32_t seq = board_->Seq();
  if (seq != seen_) {
    seen_ = seq;
    changedAt_ = clock_.Now();
  }
  // While inactive nothing is sent or written and seq_ stays, so a change made meanwhile is
  // sent once syncing resumes.
  if (!active_()) return;

  if (pending_) {
    std::string text = std::move(*pending_);
    pending_.reset();
    // Unless something was copied here after the text arrived: then the local copy wins.
    if (seq == seq_ || !(pendingAt_ < changedAt_)) {
      writeLocked(text);
      return;
    }
  }

  if (seq == seq_) return;
  seq_ = seq;  // handled, whatever follows
  auto text = board_->ReadText();
  if (!text || text->empty() || text->size() > kMaxSyncText || *text == text_) return;
  text_ = std::move(*text);
  if (send_) send_(text_);
}

void Syncer::Receive(const std::string& text) {
  if (text.empty() || text.size() > kMaxSyncText) return;
  std::lock_guard<std::mutex> lk(m_);
  if (active_()) {
    pending_.reset();
    writeLocked(text);
    return;
  }
  pending_ = text;
  pendingAt_ = clock_.Now();
}

void Syncer::writeLocked(const std::string& text) {
  if (board_->WriteText(text)) return;  // lost: nothing is recorded
  text_ = text;
  // The number after our own write counts as handled, so the text is not sent back.
  uint32_t seq = board_->Seq();
  seq_ = seq;
  seen_ = seq;
}

}  // namespace qm::clip
