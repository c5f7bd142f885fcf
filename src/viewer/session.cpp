#include "viewer/session.h"

#include <algorithm>

#include "base/format.h"
#include "base/thread.h"
#include "files/manager.h"
#include "rendezvous/handshake.h"
#include "rtc/conn.h"
#include "rtc/peer.h"

namespace qm::viewer {

const char* const kLostText = "the connection to the remote computer was lost or closed from the other side";
const Error ErrFrameTooLarge = Error::New("the remote computer sent a frame larger than the viewer holds");

namespace {

// The frames whose changed rectangles are kept: a window a few frames behind still copies only those.
constexpr size_t kKeptChanges = 8;

int64_t toUnixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const Error errStopped = Error::New("the viewer stopped");

// Inside a catch block: the exception being handled as an error that starts with `what`; when
// even that cannot be made (no memory), a ready-made one.
Error thrown(const char* what) noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      return Error::New(Format("%s: %s", what, e.what()));
    } catch (...) {
      return Error::New(what);
    }
  } catch (...) {
    return errStopped;
  }
}

}  // namespace

int64_t UnixNanos() { return toUnixNanos(std::chrono::system_clock::now()); }

Session::Session(std::shared_ptr<rtc::Conn> conn, std::string hostID, std::shared_ptr<const files::Access> access,
                 Seams seams)
    : HostID(std::move(hostID)),
      conn_(std::move(conn)),
      clock_(seams.Clock ? *seams.Clock : SystemClock()),
      waitUntil_(std::move(seams.WaitUntil)),
      route_(std::move(seams.Route)) {
  if (!waitUntil_) waitUntil_ = [](const Signal& done, TimePoint until) { return done.WaitUntil(until); };
  if (!route_) route_ = [c = conn_.get()] { return c->Route(); };
  files::Options fo;
  fo.Send = [c = conn_](std::span<const uint8_t> m) { return c->Send(m); };
  fo.Buffered = [c = conn_] { return static_cast<int64_t>(c->Buffered()); };
  fo.Access = std::move(access);
  fo.OnChange = [this] { notify(); };
  fo.Done = conn_->Done();
  // A Manager without its tasks fails every file operation at once with the reason (its Err);
  // the host waits for nothing from it, so the session goes on without files.
  files_ = files::Manager::New(std::move(fo));
  stats_.Route = route_();
  // The first tick counts from here, not from whenever its task gets to run.
  statsFrom_ = clock_.Now();
  statsBytes_ = conn_->BytesReceived();
}

std::unique_ptr<Session> Session::New(std::shared_ptr<rtc::Conn> conn, std::string hostID,
                                      std::shared_ptr<const files::Access> access, Seams seams) {
  std::unique_ptr<Session> s(new Session(std::move(conn), std::move(hostID), std::move(access), std::move(seams)));
  (void)s->start();
  return s;
}

Result<std::unique_ptr<Session>> Session::Start(std::shared_ptr<rtc::Conn> conn, std::string hostID,
                                                std::shared_ptr<const files::Access> access, Seams seams) {
  std::unique_ptr<Session> s(new Session(std::move(conn), std::move(hostID), std::move(access), std::move(seams)));
  if (Error e = s->start()) return e;
  return s;
}

Error Session::start() {
  auto dec = FrameDecoder::New(FrameWorkers());
  if (!dec.ok()) return failStart(dec.error());
  decoder_ = std::move(*dec);
  // Once a loop runs, a failure to start the others ends it through the connection; the
  // destructor joins whatever started.
  auto recv = StartThread([this] {
    guarded(&Session::receiveLoop);
    ended();
  });
  if (!recv.ok()) return failStart(recv.error());
  recvThread_ = std::move(*recv);
  auto send = StartThread([this] { guarded(&Session::sendLoop); });
  if (!send.ok()) return failStart(send.error());
  sendThread_ = std::move(*send);
  auto stats = StartThread([this] { guarded(&Session::statsLoop); });
  if (!stats.ok()) return failStart(stats.error());
  statsThread_ = std::move(*stats);
  return {};
}

Error Session::failStart(const Error& cause) {
  Error e = Wrap(cause, "could not start the session");
  fail(e);
  return e;
}

Session::~Session() {
  Close();
  sendq_.Close();
  for (auto* t : {&recvThread_, &sendThread_, &statsThread_}) {
    if (t->joinable()) t->join();
  }
  files_.reset();  // its tasks end with the connection; nothing hands it messages any more
}

const Signal& Session::Done() const { return conn_->Done(); }

Error Session::Err() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Done closes with the connection, possibly before the receive loop has noticed; whoever
  // sees Done must already read why it ended.
  if (!err_ && !closedBy_ && conn_->Done().Closed()) err_ = Error::New(kLostText);
  return err_;
}

std::pair<proto::Info, uint64_t> Session::Info() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {info_, infoGen_};
}

viewer::Stats Session::Stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stats_;
}

uint64_t Session::Snapshot(Picture* pic, uint64_t gen) const { return Snapshot(pic, gen, nullptr); }

bool Session::changedSince(uint64_t gen, std::vector<Region>* changed) const {
  if (gen == 0 || changes_.empty() || changes_.front().first > gen + 1) return false;
  changed->clear();
  for (const auto& [g, regions] : changes_) {
    if (g > gen) changed->insert(changed->end(), regions.begin(), regions.end());
  }
  return true;
}

uint64_t Session::Snapshot(Picture* pic, uint64_t gen, std::vector<Region>* changed) const {
  if (gen == gen_.load(std::memory_order_acquire)) return gen;
  std::lock_guard<std::mutex> lk(picMu_);
  const uint64_t now = gen_.load(std::memory_order_relaxed);
  if (fb_.Empty() || gen == now) return gen;
  if (changed && pic->W == fb_.W && pic->H == fb_.H && pic->Pix.size() == fb_.Pix.size() &&
      changedSince(gen, changed)) {
    const size_t row = size_t(fb_.W) * 4;
    for (const Region& r : *changed) {
      for (int y = r.Y; y < r.Y + r.H; ++y) {
        const size_t at = size_t(y) * row + size_t(r.X) * 4;
        std::copy_n(fb_.Pix.begin() + long(at), size_t(r.W) * 4, pic->Pix.begin() + long(at));
      }
    }
    return now;
  }
  if (pic->W != fb_.W || pic->H != fb_.H || pic->Pix.size() != fb_.Pix.size()) {
    pic->W = fb_.W;
    pic->H = fb_.H;
    pic->Pix.resize(fb_.Pix.size());
  }
  std::copy(fb_.Pix.begin(), fb_.Pix.end(), pic->Pix.begin());
  if (changed) *changed = {Region{0, 0, fb_.W, fb_.H}};
  return now;
}

uint64_t Session::Changes(uint64_t gen, Region* size, std::vector<Region>* changed) const {
  if (gen == gen_.load(std::memory_order_acquire)) return gen;
  std::lock_guard<std::mutex> lk(picMu_);
  const uint64_t now = gen_.load(std::memory_order_relaxed);
  if (fb_.Empty() || gen == now) return gen;
  *size = {0, 0, fb_.W, fb_.H};
  if (!changedSince(gen, changed)) *changed = {*size};
  return now;
}

void Session::ReadPicture(const std::function<void(const Picture& pic)>& read) const {
  std::lock_guard<std::mutex> lk(picMu_);
  read(fb_);
}

bool Session::Held(std::initializer_list<uint16_t> vks) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (uint16_t vk : vks) {
    if (pressed_.count(vk)) return true;
  }
  return false;
}

void Session::OnUpdate(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onUpdate_ = std::move(fn);
}

void Session::OnClipboard(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onClip_ = std::move(fn);
}

void Session::notify() noexcept {
  try {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fn = onUpdate_;
    }
    if (fn) fn();
  } catch (...) {
    fail(thrown("the viewer's update handler failed"));
  }
}

void Session::fail(Error e) noexcept {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!err_ && !closedBy_) err_ = std::move(e);
  }
  conn_->Close();
}

void Session::guarded(void (Session::*loop)()) noexcept {
  try {
    (this->*loop)();
  } catch (...) {
    fail(thrown("the viewer stopped"));
  }
}

int64_t Session::unixNanos() const { return toUnixNanos(clock_.WallNow()); }

void Session::enqueue(Bytes m) { sendq_.TryPut(std::move(m)); }

void Session::MouseMove(float x, float y) { enqueue(proto::MouseMove(proto::Fraction(x), proto::Fraction(y))); }

void Session::MouseButton(uint8_t button, bool down, float x, float y) {
  enqueue(proto::MouseButton(button, down, proto::Fraction(x), proto::Fraction(y)));
}

void Session::Wheel(int dx, int dy) {
  enqueue(proto::Wheel(static_cast<int16_t>(std::clamp(dx, -kWheelLimit, kWheelLimit)),
                       static_cast<int16_t>(std::clamp(dy, -kWheelLimit, kWheelLimit))));
}

void Session::Key(uint16_t vk, uint16_t scan, bool down, bool extended) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (down) pressed_[vk] = {scan, extended};
    else pressed_.erase(vk);
  }
  enqueue(proto::Key(vk, scan, down, extended));
}

void Session::ReleaseKeys() {
  std::map<uint16_t, Pressed> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.swap(pressed_);
  }
  for (const auto& [vk, p] : taken) enqueue(proto::Key(vk, p.scan, false, p.extended));
}

void Session::SetDisplay(int index) { enqueue(proto::DisplaySelect(static_cast<uint8_t>(index))); }
void Session::SetQuality(int level) { enqueue(proto::QualitySelect(static_cast<uint8_t>(level))); }
void Session::SendClipboard(const std::string& text) { enqueue(proto::Text(proto::type::ClipboardToHost, text)); }

void Session::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closedBy_ = true;
  }
  conn_->Close();
}

void Session::sendLoop() {
  auto isMove = [](const Bytes& m) { return !m.empty() && m[0] == proto::type::MouseMove; };
  for (;;) {
    if (WaitAny({&sendq_, &conn_->Done()}) != 0) return;
    auto m = sendq_.TryGet();
    if (!m) {
      if (sendq_.Closed()) return;
      continue;
    }
    std::optional<Bytes> after;
    if (isMove(*m)) {
      // Consecutive pointer moves collapse into the newest.
      while (auto next = sendq_.TryGet()) {
        if (isMove(*next)) {
          m = std::move(next);
        } else {
          after = std::move(next);
          break;
        }
      }
    }
    if (conn_->Send(*m)) return;
    if (after && conn_->Send(*after)) return;
  }
}

void Session::applyFrame(const std::vector<Bytes>& tiles, int w, int h) {
  // What the frame changed, for callers that copy only that: its tiles that lie inside, or the
  // whole picture when its size changes.
  std::vector<Region> regions;
  for (const Bytes& t : tiles) {
    uint16_t x, y, tw, th;
    proto::Msg jpeg;
    if (proto::ParseTile(t, &x, &y, &tw, &th, &jpeg) && tw && th && int(x) + tw <= w && int(y) + th <= h) {
      regions.push_back({x, y, tw, th});
    }
  }
  {
    std::lock_guard<std::mutex> lk(picMu_);
    if (fb_.W != w || fb_.H != h) regions = {Region{0, 0, w, h}};
    decoder_->Apply(tiles, w, h, fb_);
    const uint64_t g = gen_.load(std::memory_order_relaxed) + 1;
    changes_.emplace_back(g, std::move(regions));
    if (changes_.size() > kKeptChanges) changes_.pop_front();
    gen_.store(g, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lk(mu_);
  ++frames_;
}

// The frame being collected: what its FrameBegin said, its Tile messages and their bytes.
struct Session::Assembly {
  bool collecting = false;
  uint32_t seq = 0;
  uint16_t w = 0, h = 0;
  std::vector<Bytes> tiles;
  size_t bytes = 0;
  size_t maxBytes = 0;

  void start() {
    collecting = true;
    tiles.clear();
    bytes = 0;
    maxBytes = MaxFrameBytes(w, h);
  }
  void stop() {
    collecting = false;
    tiles.clear();
    bytes = 0;
  }
};

// FrameBegin, Tile and FrameEnd. False when the host asked for more than a frame may hold,
// which ends the session.
bool Session::onFrameMessage(Bytes& m, Assembly& a) {
  switch (m[0]) {
    case proto::type::FrameBegin: {
      uint32_t s = 0;
      uint16_t w = 0, h = 0;
      if (!proto::ParseFrameBegin(m, &s, &w, &h)) s = w = h = 0;
      a.seq = s;
      a.w = w;
      a.h = h;
      if (m.size() == 9 && w != 0 && h != 0) {
        if (!PictureFits(w, h)) {
          a.stop();
          fail(Error::Wrapped(
              Format("the remote computer sent a frame of %dx%d pixels, larger than the viewer holds", w, h),
              ErrFrameTooLarge));
          return false;
        }
        a.start();
      }
      return true;
    }
    case proto::type::Tile:
      if (!a.collecting) return true;
      if (a.tiles.size() >= kMaxFrameTiles) {
        a.stop();
        fail(Error::Wrapped(Format("the remote computer sent more than %d tiles for one frame", kMaxFrameTiles),
                            ErrFrameTooLarge));
        return false;
      }
      if (m.size() > a.maxBytes - a.bytes) {
        const size_t limit = a.maxBytes;
        a.stop();
        fail(Error::Wrapped(Format("the remote computer sent more than %d bytes of tiles for one frame of %dx%d pixels",
                                   limit, a.w, a.h),
                            ErrFrameTooLarge));
        return false;
      }
      a.bytes += m.size();
      a.tiles.push_back(std::move(m));
      return true;
    case proto::type::FrameEnd: {
      uint32_t s;
      if (proto::ParseSeq(m, &s) && a.collecting && s == a.seq) {
        applyFrame(a.tiles, a.w, a.h);
        (void)conn_->Send(proto::Ack(s));  // directly, never behind queued input
        notify();
      }
      a.stop();
      return true;
    }
  }
  return true;
}

void Session::receiveLoop() {
  Assembly frame;
  for (;;) {
    auto r = conn_->Recv();
    if (!r.ok()) return;
    Bytes& m = *r;
    if (m.empty()) continue;
    switch (m[0]) {
      case proto::type::HostInfo: {
        proto::Info info;
        if (!proto::ParseJSON(m, &info)) break;
        {
          std::lock_guard<std::mutex> lk(mu_);
          info_ = std::move(info);
          ++infoGen_;
        }
        notify();
        break;
      }
      case proto::type::FrameBegin:
      case proto::type::Tile:
      case proto::type::FrameEnd:
        if (!onFrameMessage(m, frame)) return;
        break;
      case proto::type::Pong: {
        int64_t sent;
        int64_t rtt;
        // An echoed clock so far off that the difference overflows is no round trip.
        if (proto::ParsePong(m, &sent) && !__builtin_sub_overflow(unixNanos(), sent, &rtt)) {
          std::lock_guard<std::mutex> lk(mu_);
          stats_.RTT = std::chrono::nanoseconds(rtt);
        }
        break;
      }
      case proto::type::ClipboardToViewer: {
        std::string text;
        if (!proto::ParseText(m, &text)) break;
        std::function<void(const std::string&)> fn;
        {
          std::lock_guard<std::mutex> lk(mu_);
          fn = onClip_;
        }
        if (fn) fn(text);
        break;
      }
      default:
        if (proto::IsFile(m)) files_->Handle(m);
        break;
    }
  }
}

// After the receive loop, however it ended.
void Session::ended() noexcept {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closedBy_ && !err_) {
      try {
        err_ = Error::New(kLostText);
      } catch (...) {
        err_ = errStopped;
      }
    }
  }
  notify();
}

void Session::statsLoop() {
  TimePoint prev = statsFrom_;
  uint64_t prevBytes = statsBytes_;
  for (;;) {
    if (waitUntil_(conn_->Done(), prev + std::chrono::seconds(1))) return;
    auto now = clock_.Now();
    double e = std::chrono::duration<double>(now - prev).count();
    uint64_t bytes = conn_->BytesReceived();
    std::string route = route_();
    {
      std::lock_guard<std::mutex> lk(mu_);
      stats_.FPS = static_cast<double>(frames_) / e;
      frames_ = 0;
      stats_.Mbps = static_cast<double>(bytes - prevBytes) * 8 / 1e6 / e;
      stats_.Route = std::move(route);
    }
    prev = now;
    prevBytes = bytes;
    enqueue(proto::Ping(unixNanos()));
    notify();
  }
}

Result<std::unique_ptr<Session>> Connect(const Context& ctx, rendezvous::Bus& bus,
                                         const std::vector<rtc::ICEServer>& iceServers, bool relayOnly,
                                         const std::string& hostID, const std::string& password,
                                         const std::string& viewerName) {
  rtc::Config cfg;
  cfg.ICEServers = iceServers;
  cfg.RelayOnly = relayOnly;
  auto offer = rtc::Offer(cfg, ctx);  // a cancelled connect stops gathering at once
  if (!offer.ok()) return offer.error();
  auto peer = offer->peer;
  auto answer = rendezvous::Call(ctx, bus, hostID, viewerName, password, offer->sdp);
  if (!answer.ok()) {
    peer->Close();
    return answer.error();
  }
  if (Error e = peer->SetAnswer(*answer)) {
    peer->Close();
    return e;
  }
  auto wait = ctx.WithTimeout(std::chrono::seconds(30));
  auto conn = peer->Wait(wait);
  wait.Cancel();
  if (!conn.ok()) {
    peer->Close();
    return conn.error();
  }
  return Session::Start(*conn, hostID);
}

}  // namespace qm::viewer
