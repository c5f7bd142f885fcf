#include "ui/session/paste.h"

#include "base/format.h"
#include "clip/board.h"
#include "clip/files.h"
#include "ui/kit/theme.h"
#include "viewer/session.h"

namespace qm::ui {

namespace {

constexpr uint16_t kV = 0x56, kInsert = 0x2D, kCtrl = 0x11;

bool ctrlHeld(const PasteKeys& s) { return s.Held({0x11, 0xA2, 0xA3}); }

class VirtualBoard final : public PasteBoard {
 public:
  explicit VirtualBoard(std::unique_ptr<clip::Virtual> v) : v_(std::move(v)) {}
  void Close() override { v_->Close(); }
  Error Offer(const std::vector<clip::VirtualFile>& files, clip::Virtual::Open open) override {
    return v_->Offer(files, std::move(open));
  }
  void Withdraw() override { v_->Withdraw(); }

 private:
  std::unique_ptr<clip::Virtual> v_;
};

class SessionKeys final : public PasteKeys {
 public:
  explicit SessionKeys(viewer::Session& s) : s_(s) {}
  const Signal& Done() const override { return s_.Done(); }
  bool Held(std::initializer_list<uint16_t> vks) const override { return s_.Held(vks); }
  void Key(uint16_t vk, uint16_t scan, bool down, bool extended) override { s_.Key(vk, scan, down, extended); }

 private:
  viewer::Session& s_;
};

}  // namespace

SessionPasteParts pasteParts(viewer::Session& s) {
  return {std::make_unique<SessionKeys>(s), sessionFiles(s.Files())};
}

std::unique_ptr<Paster> newPaster(PasteKeys& s, SessionFiles& fm, std::string remote, std::function<bool()> active,
                                  std::function<bool()> takes, std::function<void()> redraw, PasterSeams seams) {
  return std::unique_ptr<Paster>(new Paster(s, fm, std::move(remote), std::move(active), std::move(takes),
                                            std::move(redraw), std::move(seams)));
}

Paster::Paster(PasteKeys& s, SessionFiles& fm, std::string remote, std::function<bool()> active,
               std::function<bool()> takes, std::function<void()> redraw, PasterSeams seams)
    : s_(s),
      fm_(fm),
      remote_(std::move(remote)),
      active_(active ? std::move(active) : [] { return true; }),
      redraw_(redraw ? std::move(redraw) : [] {}),
      takes_(takes ? std::move(takes) : [] { return true; }),
      board_(seams.board ? seams.board : &clip::System),
      copied_(seams.copied ? std::move(seams.copied) : [] { return clip::CopiedFiles(); }),
      clock_(seams.clock ? *seams.clock : SystemClock()),
      followEvery_(seams.follow),
      pollEvery_(seams.poll) {
  Result<std::unique_ptr<PasteBoard>> vb = Error::New("no virtual-file clipboard");
  if (seams.virtualBoard) {
    vb = seams.virtualBoard();
  } else if (auto v = clip::Virtual::New(); v.ok()) {
    vb = std::unique_ptr<PasteBoard>(new VirtualBoard(std::move(*v)));
  }
  if (vb.ok()) virtual_ = std::move(*vb);
  if (auto staging = fm_.Staging(); staging.ok()) {
    fetchDir_ = *staging + "/" + Format("fetch-%d", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                        clock_.WallNow().time_since_epoch())
                                                        .count());
  }
}

Paster::~Paster() {
  stop_.Close();
  // Before the fields its fetches use go; a fetch under way ends first.
  if (virtual_) virtual_->Close();
  tasks_.Wait();
}

bool Paster::key(uint16_t vk, bool press) {
  if (vk != kV && vk != kInsert) return false;
  std::lock_guard<std::mutex> lk(mu_);
  if (!press) return swallow_.erase(vk) > 0;
  if (swallow_.count(vk)) return true;  // a repeat of a press that was taken
  if (s_.Held({0x12, 0xA4, 0xA5, 0x5B, 0x5C})) return false;  // Alt or Windows
  bool ctrl = ctrlHeld(s_), shift = s_.Held({0x10, 0xA0, 0xA1});
  if (!(vk == kV ? ctrl && !shift : shift && !ctrl)) return false;
  if (!takes_()) return false;
  uint32_t seq = board_->Seq();
  if (seq != localSeq_) {
    localFiles_ = copied_();
    localSeq_ = seq;
  }
  // Nothing copied here, or these files already lie there: the keystroke pastes there.
  if (localFiles_.empty() || delivered_ == localSeq_) return false;
  if (!(sending_ && sendingSeq_ == localSeq_)) {
    std::vector<std::string> files = localFiles_;
    TimePoint at = clock_.Now();
    if (!tasks_.Go([this, files, seq = localSeq_, at] { send(files, seq, at); })) return false;
    sending_ = true;
    sendingSeq_ = localSeq_;
  }
  swallow_.insert(vk);
  return true;
}

void Paster::remoteChanged() {
  std::lock_guard<std::mutex> lk(mu_);
  delivered_ = 0;
}

void Paster::endSend(uint32_t seq) {
  std::lock_guard<std::mutex> lk(mu_);
  if (sendingSeq_ == seq) sending_ = false;
}

void Paster::send(std::vector<std::string> files, uint32_t seq, TimePoint pressedAt) {
  struct Ending {
    Paster* p;
    uint32_t seq;
    ~Ending() { p->endSend(seq); }
  } ending{this, seq};
  clearNotice();
  auto id = fm_.SendToPaste(files);
  if (!id.ok()) {
    say("Could not paste: " + capitalize(id.error().Message()) + ".");
    return;
  }
  std::optional<TimePoint> doneAt;
  for (;;) {
    if (WaitAny({&s_.Done(), &stop_}, After(pollEvery_)) >= 0) return;
    std::optional<files::Transfer> t;
    for (auto& x : fm_.Transfers()) {
      if (x.ID == *id) t = std::move(x);
    }
    if (!t) return;  // dismissed meanwhile
    if (t->State == files::StateFailed || t->State == files::StateCancelled) return;  // its row tells
    if (t->Pasted) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        delivered_ = seq;
      }
      fm_.Dismiss(t->ID);
      if (clock_.Now() - pressedAt <= soon_ && active_()) {
        typePaste();
      } else {
        say(nFiles(t->Count, t->Name) + (t->Count < 2 ? " is" : " are") + " ready on " + remote_ +
            ": press Ctrl+V there to paste.");
      }
      return;
    }
    if (!t->PasteErr.empty()) {
      fm_.Dismiss(t->ID);
      say("The files reached " + remote_ + " but could not be put on its clipboard: " + t->PasteErr + ".");
      return;
    }
    if (t->State != files::StateDone) continue;
    if (!doneAt) doneAt = clock_.Now();
    if (clock_.Now() - *doneAt > kReadyWait) {
      fm_.Dismiss(t->ID);
      say("The files reached " + remote_ + ", but it did not say they were ready to paste.");
      return;
    }
  }
}

void Paster::typePaste() {
  bool ctrl = ctrlHeld(s_);
  if (!ctrl) s_.Key(kCtrl, 0, true, false);
  s_.Key(kV, 0, true, false);
  s_.Key(kV, 0, false, false);
  if (!ctrl) s_.Key(kCtrl, 0, false, false);
}

void Paster::run(const Signal& quit) {
  while (WaitAny({&quit, &s_.Done(), &stop_}, After(followEvery_)) < 0) follow(fm_.Standing());
  if (virtual_) virtual_->Close();
}

void Paster::follow(const proto::FileSet& set) {
  uint32_t offered;
  {
    std::lock_guard<std::mutex> lk(mu_);
    offered = offered_;
  }
  if (set.Set == offered) return;
  if (set.Count == 0) {
    if (offered == 0) return;
    if (virtual_) virtual_->Withdraw();
    {
      std::lock_guard<std::mutex> lk(mu_);
      offered_ = 0;
      pasteable_ = false;
    }
    redraw_();
    return;
  }
  if (!active_()) return;  // offered once capture returns
  remoteChanged();
  bool made = false;
  if (virtual_ && !fetchDir_.empty() && !set.Files.empty()) {
    std::vector<clip::VirtualFile> files;
    for (const auto& e : set.Files) files.push_back({e.Name, e.Size});
    // The manager fetches by index in the set it knows now; once the other computer has copied
    // other files, this offer's indexes would fetch those. The same files announced again (a
    // new set number) are still these.
    made = !virtual_->Offer(files, [this, offered = set.Files](int index) -> Result<std::string> {
      if (fm_.Standing().Files != offered) return Error::New("that file is no longer on offer");
      return fm_.FetchFile(index, fetchDir_);
    });
  }
  if (!made && virtual_) virtual_->Withdraw();
  {
    std::lock_guard<std::mutex> lk(mu_);
    offered_ = set.Set;
    pasteable_ = made;
  }
  redraw_();
}

bool Paster::canPaste(const proto::FileSet& set) {
  std::lock_guard<std::mutex> lk(mu_);
  return pasteable_ && set.Set == offered_;
}

std::string Paster::notice() const {
  std::lock_guard<std::mutex> lk(noteMu_);
  return note_;
}

void Paster::clearNotice() {
  std::lock_guard<std::mutex> lk(noteMu_);
  note_.clear();
}

void Paster::say(const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(noteMu_);
    note_ = text;
  }
  redraw_();
}

}  // namespace qm::ui
