#include "host/session.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/drop_counter.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/thread.h"
#include "base/workers.h"
#include "capture/capturer.h"
#include "clip/files.h"
#include "clip/syncer.h"
#include "files/manager.h"
#include "host/encode.h"
#include "input/injector.h"
#include "rtc/conn.h"

namespace qm::host {

namespace {
constexpr size_t kCongested = 524288;
constexpr auto kListEvery = std::chrono::seconds(2);
constexpr auto kActivePace = std::chrono::milliseconds(33);
constexpr auto kIdlePace = std::chrono::milliseconds(100);
constexpr auto kIdleAfter = std::chrono::milliseconds(1500);
constexpr auto kRetry = std::chrono::milliseconds(250);
constexpr auto kFlowWait = std::chrono::milliseconds(2);
// How long the stream waits for an acknowledgement before it looks again at what else a pass
// does (displays, the desktop).
constexpr auto kAckWait = std::chrono::milliseconds(250);
}  // namespace

// Pongs and clipboard texts go out in order on one thread of the session, so that a full
// send buffer stalls neither the receive loop nor the clipboard syncer. A viewer can ask for
// Pongs without end, so only a few wait and the rest are dropped; a clipboard text that is
// still waiting is replaced by a newer one, as only the newest counts on the other side.
constexpr size_t kWaitingSends = 16;
constexpr auto kDropLogEvery = std::chrono::seconds(10);

struct session::Helpers {
  Tasks tasks;
  std::mutex clipMu;
  std::optional<Bytes> clip;  // the newest clipboard text not yet sent
  DropCounter dropped{kDropLogEvery};
  Workers sends{1, kWaitingSends};  // last: its thread is joined before the rest goes
};

session::session(const Options& opts, uint64_t id, std::shared_ptr<rtc::Conn> conn, std::string viewer,
                 WallTime since)
    : opts_(opts), id_(id), conn_(std::move(conn)), viewer_(std::move(viewer)), since_(since),
      helpers_(std::make_unique<Helpers>()) {
  inj_ = opts_.Seams.Injection ? input::New(*opts_.Seams.Injection) : input::New();
}

session::~session() = default;

bool session::allowInput() const {
  const auto& f = opts_.AllowInput;
  return f && f();
}

void session::sendAsync(Bytes m) {
  Helpers& h = *helpers_;
  bool taken;
  if (!m.empty() && m[0] == proto::type::ClipboardToViewer) {
    std::lock_guard<std::mutex> lk(h.clipMu);
    const bool waiting = h.clip.has_value();
    h.clip = std::move(m);
    if (waiting) return;  // the send already waiting takes this text instead
    taken = h.sends.TryPost([&h, c = conn_] {
      std::optional<Bytes> text;
      {
        std::lock_guard<std::mutex> lk(h.clipMu);
        text.swap(h.clip);
      }
      if (text) (void)c->Send(*text);
    });
    if (!taken) h.clip.reset();
  } else {
    taken = h.sends.TryPost([c = conn_, m = std::move(m)] { (void)c->Send(m); });
  }
  if (taken) return;
  if (uint64_t n = h.dropped.Drop()) {
    opts_.Logf("host: %q: dropped messages for the viewer, too many waiting: %d", viewer_, n);
  }
}

void session::serve() {
  // Every task of the session is needed for it to work as the viewer expects; without a
  // thread for one of them the session ends at once, logged.
  Error failed;
  // Clipboard text while input is allowed; what is on the clipboard already is not sent.
  clip_ = clip::New(
      opts_.Clipboard,
      [this](const std::string& text) { sendAsync(proto::Text(proto::type::ClipboardToViewer, text)); },
      [this] { return allowInput(); }, false, std::chrono::milliseconds(0));
  if (!helpers_->tasks.Go([this] { clip_->Run(conn_->Done()); })) failed = ErrNoThread;

  const Options& o = opts_;
  files::Options fo;
  fo.Send = [c = conn_](std::span<const uint8_t> m) { return c->Send(m); };
  fo.Buffered = [c = conn_] { return static_cast<int64_t>(c->Buffered()); };
  fo.Access = o.Files;
  fo.Allowed = [this] { return allowInput(); };
  fo.Unasked = true;
  fo.Pasted = o.SetCopiedFiles ? o.SetCopiedFiles
                               : std::function<Error(const std::vector<std::string>&)>(
                                     [](const std::vector<std::string>& paths) { return clip::SetFiles(paths); });
  fo.Logf = qm::Logf([log = o.Logf, prefix = "host: " + viewer_ + ": "](const std::string& line) {
    if (log) log.sink()(prefix + line);
  });
  fo.Done = conn_->Done();
  files_ = files::Manager::New(std::move(fo));
  // The viewer is told that files may be sent here and asked for: a Manager that cannot take
  // them ends the session like any other task of it.
  if (!failed && files_->Err()) failed = files_->Err();
  if (!failed && !helpers_->tasks.Go([this] { watchCopied(); })) failed = ErrNoThread;

  std::thread streamThread;
  if (!failed) {
    auto t = StartThread([this] {
      stream();
      conn_->Close();
    });
    if (t.ok()) streamThread = std::move(*t);
    else failed = t.error();
  }
  if (failed) {
    o.Logf("host: %q: the session cannot run: %v", viewer_, failed);
  } else {
    readLoop();
  }
  conn_->Close();
  if (streamThread.joinable()) streamThread.join();
  conn_->Close();
  helpers_->tasks.Wait();
  inj_->ReleaseAll();
}

void session::readLoop() {
  const Clock& clock = opts_.Clock ? *opts_.Clock : SystemClock();
  for (;;) {
    auto r = conn_->Recv();
    if (!r.ok()) return;
    const Bytes& m = *r;
    if (m.empty()) continue;
    switch (m[0]) {
      case proto::type::Ack: {
        uint32_t seq;
        if (proto::ParseSeq(m, &seq)) {
          acked_.store(seq);
          ackWakers_.FireAll();
        }
        break;
      }
      case proto::type::MouseMove:
      case proto::type::MouseButton:
      case proto::type::Wheel:
      case proto::type::Key:
        if (allowInput()) {
          lastInput_.store(clock.Now().time_since_epoch().count());
          handleInput(m);
        }
        break;
      case proto::type::DisplaySelect:
        if (m.size() == 2) {
          wantDisp_.store(m[1]);
          forceFull_.store(true);
        }
        break;
      case proto::type::QualitySelect:
        if (m.size() == 2 && m[1] <= 2) {
          quality_.store(m[1]);
          forceFull_.store(true);
        }
        break;
      case proto::type::Ping:
        sendAsync(proto::Pong(m));
        break;
      case proto::type::ClipboardToHost: {
        std::string text;
        if (proto::ParseText(m, &text) && allowInput()) clip_->Receive(text);
        break;
      }
      default:
        if (proto::IsFile(m)) files_->Handle(m);
        break;
    }
  }
}

void session::handleInput(proto::Msg m) {
  switch (m[0]) {
    case proto::type::MouseMove: {
      uint16_t x, y;
      if (!proto::ParseMouseMove(m, &x, &y)) return;
      auto [px, py] = toPixels(x, y);
      inj_->MouseMove(px, py);
      return;
    }
    case proto::type::MouseButton: {
      uint8_t button;
      bool down;
      uint16_t x, y;
      if (!proto::ParseMouseButton(m, &button, &down, &x, &y)) return;
      auto [px, py] = toPixels(x, y);
      inj_->MouseMove(px, py);
      inj_->MouseButton(button, down);
      return;
    }
    case proto::type::Wheel: {
      int16_t dx, dy;
      if (!proto::ParseWheel(m, &dx, &dy)) return;
      inj_->Wheel(dx, dy);
      return;
    }
    case proto::type::Key: {
      uint16_t vk, scan;
      bool down, ext;
      if (!proto::ParseKey(m, &vk, &scan, &down, &ext)) return;
      inj_->Key(vk, scan, down, ext);
      return;
    }
    default:
      return;
  }
}

void session::watchCopied() {
  const Options& o = opts_;
  clip::Board& board = o.Clipboard ? *o.Clipboard : static_cast<clip::Board&>(clip::System);
  uint32_t seq = board.Seq();
  while (!conn_->Done().WaitFor(std::chrono::milliseconds(700))) {
    uint32_t now = board.Seq();
    if (now == seq) continue;
    seq = now;
    if (!allowInput()) continue;
    std::vector<std::string> copied = o.CopiedFiles ? o.CopiedFiles() : clip::CopiedFiles();
    // Files that came from the viewer for pasting are not offered back to it.
    files_->Announce(files_->Staged(copied) ? std::vector<std::string>{} : copied);
  }
}

std::pair<int, int> session::toPixels(uint16_t x, uint16_t y) {
  capture::Display d;
  {
    std::lock_guard<std::mutex> lk(dispMu_);
    d = disp_;
  }
  if (d.W > 1 && d.H > 1) return {proto::FromFraction(x, d.X, d.W), proto::FromFraction(y, d.Y, d.H)};
  return {d.X, d.Y};
}

Error session::sendInfo(const std::vector<capture::Display>& displays, int current, bool allow) {
  proto::Info info;
  info.Hostname = opts_.Hostname;
  for (const auto& d : displays) info.Displays.push_back({d.Index, d.W, d.H, d.Primary, d.Name});
  info.Current = current;
  info.AllowInput = allow;
  info.Files = allow;
  return conn_->Send(proto::JSON(proto::type::HostInfo, info));
}

// The screen stream's state, owned by the stream's thread; one method per step of a pass.
class session::Stream {
 public:
  explicit Stream(session& s)
      : s_(s), o_(s.opts_), clock_(o_.Clock ? *o_.Clock : SystemClock()), done_(s.conn_->Done()) {}
  ~Stream() {
    if (cap_) cap_->Close();
    if (hookClose_) hookClose_();
  }

  void run() {
    if (!open()) return;
    while (!done_.Closed()) {
      if (pass() == Next::Stop) return;
    }
  }

 private:
  // What a step leaves to do: go on with this pass, start the next one, or end the stream.
  enum class Next { Go, Again, Stop };

  bool open() {
    auto first = capture::New(o_.Seams.Capture);
    if (!first.ok()) {
      o_.Logf("host: %v", first.error());
      return false;
    }
    cap_.emplace(std::move(*first));
    if (o_.CaptureHook) {
      CaptureHookFns fns = o_.CaptureHook();
      sync_ = fns.Sync;
      hookClose_ = fns.Close;
    }
    auto enc = newEncoder();
    if (!enc.ok()) {
      o_.Logf("host: %v", enc.error());
      return false;
    }
    enc_ = std::move(*enc);
    lastSent_ = clock_.Now();
    return true;
  }

  Next pass() {
    const TimePoint t = clock_.Now();
    if (Next n = syncDesktop(); n != Next::Go) return n;
    if (Next n = listDisplays(t); n != Next::Go) return n;
    if (Next n = flowControl(); n != Next::Go) return n;
    auto frame = cap_->Capture(display_);
    if (!frame.ok()) {
      if (!captureFailing_) o_.Logf("host: %v", frame.error());
      captureFailing_ = true;
      return wait(kRetry);
    }
    captureFailing_ = false;
    logMethod();
    if (!sendChanges(*frame, t)) return Next::Stop;
    return pace(t);
  }

  // Stays on the input desktop; a switch needs a capturer made on the new one.
  Next syncDesktop() {
    if (sync_) {
      auto switched = sync_();
      if (!switched.ok()) {
        if (!hookFailing_) o_.Logf("host: cannot follow the active desktop: %v", switched.error());
        hookFailing_ = true;
      } else {
        hookFailing_ = false;
        if (*switched) cap_.reset();  // the old capturer belongs to the old desktop
      }
    }
    if (cap_) return Next::Go;
    auto c = capture::New(o_.Seams.Capture);
    if (!c.ok()) {
      o_.Logf("host: %v", c.error());
      return wait(kRetry);
    }
    cap_.emplace(std::move(*c));
    s_.forceFull_.store(true);
    havePrev_ = false;
    return Next::Go;
  }

  // Every 2 s, and when the viewer asked for another display: the list, and an Info when the
  // list, the display or the input permission changed.
  Next listDisplays(TimePoint t) {
    if (lastListing_ && t - *lastListing_ <= kListEvery && current_ == s_.wantDisp_.load()) return Next::Go;
    auto list = o_.Seams.Displays ? o_.Seams.Displays() : capture::Displays();
    if (!list.ok()) {
      o_.Logf("host: %v", list.error());
      return Next::Stop;
    }
    lastListing_ = t;
    int i = s_.wantDisp_.load();
    if (i < 0 || i >= static_cast<int>(list->size())) {
      s_.wantDisp_.store(0);
      i = 0;
    }
    bool allow = s_.allowInput();
    if (lastList_ && *lastList_ == *list && i == current_ && allow == lastAllow_) return Next::Go;
    {
      std::lock_guard<std::mutex> lk(s_.dispMu_);
      s_.disp_ = (*list)[i];
    }
    display_ = (*list)[i];
    if (s_.sendInfo(*list, i, allow)) return Next::Stop;
    lastList_ = std::move(*list);
    current_ = i;
    lastAllow_ = allow;
    return Next::Go;
  }

  // Ready once fewer than two frames wait for their acknowledgement.
  class AckCame final : public Waitable {
   public:
    AckCame(const session& s, uint32_t seq) : s_(s), seq_(seq) {}
    bool Ready() const override { return seq_ - s_.acked_.load() < 2; }
    void Subscribe(const std::shared_ptr<detail::Waker>& w) const override { s_.ackWakers_.Add(w); }
    void Unsubscribe(const std::shared_ptr<detail::Waker>& w) const override { s_.ackWakers_.Remove(w); }

   private:
    const session& s_;
    const uint32_t seq_;
  };

  // At most two frames in flight, and a pause while the channel is congested. Waiting for an
  // acknowledgement is woken by its arrival: a viewer that went away sends none until the
  // connection is found dead, and polling for it all that while cost the host a core's tenth.
  Next flowControl() {
    if (seq_ - s_.acked_.load() >= 2) {
      if (o_.Seams.Wait) return wait(kFlowWait);
      AckCame ack(s_, seq_);
      return WaitAny({&done_, &ack}, After(kAckWait)) == 0 ? Next::Stop : Next::Again;
    }
    if (s_.conn_->Buffered() > kCongested) return wait(kFlowWait);
    return Next::Go;
  }

  void logMethod() {
    if (cap_->Method() == loggedMethod_) return;
    loggedMethod_ = cap_->Method();
    if (loggedMethod_ == "GDI" && !cap_->DupWhy().empty()) {
      o_.Logf("host: capturing the screen with %s (%s)", loggedMethod_, cap_->DupWhy());
    } else {
      o_.Logf("host: capturing the screen with %s", loggedMethod_);
    }
  }

  // Sends what changed since the previous frame as the next frame; false when a send failed.
  bool sendChanges(const capture::Frame& f, TimePoint t) {
    bool full = s_.forceFull_.exchange(false) || !havePrev_ || f.Width != prevW_ || f.Height != prevH_ ||
                f.Pix.size() != prev_.size();
    // Nothing drawn and the pointer still: the frame sent last still stands, with nothing to compare.
    if (f.Same && !full) return true;
    auto rects = diffTiles(f.Pix, prev_, f.Width, f.Height, full);
    if (rects.empty()) return true;
    ++seq_;
    const auto& tiles = enc_->encode(f.Pix, f.Width, rects, s_.quality_.load());
    rtc::Conn& c = *s_.conn_;
    if (c.Send(proto::FrameBegin(seq_, static_cast<uint16_t>(f.Width), static_cast<uint16_t>(f.Height)))) return false;
    for (const auto& tile : tiles) {
      if (c.Send(tile)) return false;
    }
    if (c.Send(proto::FrameEnd(seq_))) return false;
    // Only what changed is copied; after a size change the rectangles cover the whole frame.
    if (prev_.size() != f.Pix.size()) prev_.resize(f.Pix.size());
    copyRects(prev_, f.Pix, f.Width, rects);
    prevW_ = f.Width;
    prevH_ = f.Height;
    havePrev_ = true;
    lastSent_ = t;
    return true;
  }

  // 33 ms between passes, 100 ms once neither a frame nor input came for 1.5 s.
  Next pace(TimePoint t) {
    const int64_t in = s_.lastInput_.load();
    const TimePoint lastIn{SteadyClock::duration(in)};
    bool idle = t - lastSent_ > kIdleAfter && (in == 0 || t - lastIn > kIdleAfter);
    auto left = t + (idle ? kIdlePace : kActivePace) - clock_.Now();
    if (left <= SteadyClock::duration::zero()) return Next::Again;
    return wait(left);
  }

  Next wait(SteadyClock::duration d) {
    bool ended = o_.Seams.Wait ? o_.Seams.Wait(d, done_) : done_.WaitFor(d);
    return ended ? Next::Stop : Next::Again;
  }

  session& s_;
  const Options& o_;
  const Clock& clock_;
  const Signal done_;
  std::optional<capture::Capturer> cap_;
  std::function<Result<bool>()> sync_;
  std::function<void()> hookClose_;
  std::unique_ptr<Encoder> enc_;
  uint32_t seq_ = 0;
  int current_ = -1;  // the display index streamed, -1 before the first
  capture::Display display_;
  std::optional<std::vector<capture::Display>> lastList_;  // as last sent in an Info
  bool lastAllow_ = false;
  std::optional<TimePoint> lastListing_;
  TimePoint lastSent_;
  std::vector<uint8_t> prev_;
  int prevW_ = 0, prevH_ = 0;
  bool havePrev_ = false;
  bool hookFailing_ = false, captureFailing_ = false;  // logged once per series
  std::string loggedMethod_;
};

void session::stream() { Stream(*this).run(); }

}  // namespace qm::host
