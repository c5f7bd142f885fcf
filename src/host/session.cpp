#include "host/session.h"

#include <mutex>
#include <optional>
#include <thread>

#include "base/drop_counter.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/tasks.h"
#include "base/workers.h"
#include "capture/capturer.h"
#include "clip/files.h"
#include "clip/syncer.h"
#include "files/manager.h"
#include "host/encode.h"
#include "host/host.h"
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

session::session(Host* h, uint64_t id, std::shared_ptr<rtc::Conn> conn, std::string viewer, WallTime since)
    : h_(h), id_(id), conn_(std::move(conn)), viewer_(std::move(viewer)), since_(since),
      helpers_(std::make_unique<Helpers>()) {
  inj_ = h_->options().Seams.Injection ? input::New(*h_->options().Seams.Injection) : input::New();
}

session::~session() = default;

bool session::allowInput() const {
  const auto& f = h_->options().AllowInput;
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
    h_->options().Logf("host: %q: dropped messages for the viewer, too many waiting: %d", viewer_, n);
  }
}

void session::serve() {
  // Clipboard text while input is allowed; what is on the clipboard already is not sent.
  clip_ = clip::New(
      h_->options().Clipboard,
      [this](const std::string& text) { sendAsync(proto::Text(proto::type::ClipboardToViewer, text)); },
      [this] { return allowInput(); }, false, std::chrono::milliseconds(0));
  helpers_->tasks.Go([this] { clip_->Run(conn_->Done()); });

  const Options& o = h_->options();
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
  helpers_->tasks.Go([this] { watchCopied(); });

  std::thread streamThread([this] {
    stream();
    conn_->Close();
  });
  readLoop();
  conn_->Close();
  streamThread.join();
  conn_->Close();
  helpers_->tasks.Wait();
  inj_->ReleaseAll();
}

void session::readLoop() {
  const Clock& clock = h_->options().Clock ? *h_->options().Clock : SystemClock();
  for (;;) {
    auto r = conn_->Recv();
    if (!r.ok()) return;
    const Bytes& m = *r;
    if (m.empty()) continue;
    switch (m[0]) {
      case proto::type::Ack: {
        uint32_t seq;
        if (proto::ParseSeq(m, &seq)) acked_.store(seq);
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
  const Options& o = h_->options();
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
  info.Hostname = h_->options().Hostname;
  for (const auto& d : displays) info.Displays.push_back({d.Index, d.W, d.H, d.Primary, d.Name});
  info.Current = current;
  info.AllowInput = allow;
  info.Files = allow;
  return conn_->Send(proto::JSON(proto::type::HostInfo, info));
}

void session::stream() {
  const Options& o = h_->options();
  const Clock& clock = o.Clock ? *o.Clock : SystemClock();
  auto makeCapturer = [&]() { return capture::New(o.Seams.Capture); };
  auto listDisplays = [&]() { return o.Seams.Displays ? o.Seams.Displays() : capture::Displays(); };

  auto first = makeCapturer();
  if (!first.ok()) {
    o.Logf("host: %v", first.error());
    return;
  }
  std::optional<capture::Capturer> cap(std::move(*first));
  struct Closer {
    std::optional<capture::Capturer>& c;
    std::function<void()> hookClose;
    ~Closer() {
      if (c) c->Close();
      if (hookClose) hookClose();
    }
  } closer{cap, nullptr};

  std::function<Result<bool>()> sync;
  if (o.CaptureHook) {
    CaptureHookFns fns = o.CaptureHook();
    sync = fns.Sync;
    closer.hookClose = fns.Close;
  }

  auto enc = newEncoder();
  uint32_t seq = 0;
  int current = -1;
  std::optional<std::vector<capture::Display>> lastList;
  bool lastAllow = false;
  TimePoint lastListing{};
  bool listedOnce = false;
  TimePoint lastSent = clock.Now();
  std::vector<uint8_t> prev;
  int prevW = 0, prevH = 0;
  bool havePrev = false;
  bool hookFailing = false, captureFailing = false;
  std::string loggedMethod;
  capture::Display display;

  while (!conn_->Done().Closed()) {
    const TimePoint t = clock.Now();

    if (sync) {
      auto switched = sync();
      if (!switched.ok()) {
        if (!hookFailing) o.Logf("host: cannot follow the active desktop: %v", switched.error());
        hookFailing = true;
      } else {
        hookFailing = false;
        if (*switched) {
          cap.reset();  // the old capturer belongs to the old desktop
        }
      }
    }
    if (!cap) {
      auto c = makeCapturer();
      if (!c.ok()) {
        o.Logf("host: %v", c.error());
        if (conn_->Done().WaitFor(kRetry)) return;
        continue;
      }
      cap.emplace(std::move(*c));
      forceFull_.store(true);
      havePrev = false;
    }

    if (!listedOnce || t - lastListing > kListEvery || current != wantDisp_.load()) {
      auto list = listDisplays();
      if (!list.ok()) {
        o.Logf("host: %v", list.error());
        return;
      }
      lastListing = t;
      listedOnce = true;
      int i = wantDisp_.load();
      if (i < 0 || i >= static_cast<int>(list->size())) {
        wantDisp_.store(0);
        i = 0;
      }
      bool allow = allowInput();
      if (!lastList || *lastList != *list || i != current || allow != lastAllow) {
        {
          std::lock_guard<std::mutex> lk(dispMu_);
          disp_ = (*list)[i];
        }
        display = (*list)[i];
        if (Error e = sendInfo(*list, i, allow)) return;
        lastList = *list;
        current = i;
        lastAllow = allow;
      }
    }

    if (seq - acked_.load() >= 2 || conn_->Buffered() > kCongested) {
      if (conn_->Done().WaitFor(kFlowWait)) return;
      continue;
    }

    auto frame = cap->Capture(display);
    if (!frame.ok()) {
      if (!captureFailing) o.Logf("host: %v", frame.error());
      captureFailing = true;
      if (conn_->Done().WaitFor(kRetry)) return;
      continue;
    }
    captureFailing = false;

    if (cap->Method() != loggedMethod) {
      loggedMethod = cap->Method();
      if (loggedMethod == "GDI" && !cap->DupWhy().empty()) {
        o.Logf("host: capturing the screen with %s (%s)", loggedMethod, cap->DupWhy());
      } else {
        o.Logf("host: capturing the screen with %s", loggedMethod);
      }
    }

    const capture::Frame& f = *frame;
    bool full = forceFull_.exchange(false) || !havePrev || f.Width != prevW || f.Height != prevH ||
                f.Pix.size() != prev.size();
    auto rects = diffTiles(f.Pix, prev, f.Width, f.Height, full);
    if (!rects.empty()) {
      ++seq;
      auto tiles = enc->encode(f.Pix, f.Width, rects, quality_.load());
      if (conn_->Send(proto::FrameBegin(seq, static_cast<uint16_t>(f.Width), static_cast<uint16_t>(f.Height)))) return;
      for (const auto& tile : tiles) {
        if (conn_->Send(tile)) return;
      }
      if (conn_->Send(proto::FrameEnd(seq))) return;
      if (prev.size() != f.Pix.size()) prev.resize(f.Pix.size());
      std::copy(f.Pix.begin(), f.Pix.end(), prev.begin());
      prevW = f.Width;
      prevH = f.Height;
      havePrev = true;
      lastSent = t;
    }

    TimePoint lastIn(SteadyClock::duration(lastInput_.load()));
    bool idle = t - lastSent > kIdleAfter && (lastInput_.load() == 0 || t - lastIn > kIdleAfter);
    TimePoint next = t + (idle ? kIdlePace : kActivePace);
    auto left = next - clock.Now();
    if (left > SteadyClock::duration::zero() && conn_->Done().WaitFor(left)) return;
  }
}

}  // namespace qm::host
