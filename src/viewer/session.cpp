#include "viewer/session.h"

#include <algorithm>

#include "base/format.h"
#include "files/manager.h"
#include "rendezvous/handshake.h"
#include "rtc/conn.h"
#include "rtc/peer.h"

namespace qm::viewer {

const char* const kLostText = "the connection to the remote computer was lost or closed from the other side";

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Session::Session(std::shared_ptr<rtc::Conn> conn, std::string hostID, std::shared_ptr<const files::Access> access)
    : HostID(std::move(hostID)), conn_(std::move(conn)), decoder_(FrameWorkers()) {
  files::Options fo;
  fo.Send = [c = conn_](std::span<const uint8_t> m) { return c->Send(m); };
  fo.Buffered = [c = conn_] { return static_cast<int64_t>(c->Buffered()); };
  fo.Access = std::move(access);
  fo.OnChange = [this] { notify(); };
  fo.Done = conn_->Done();
  files_ = files::Manager::New(std::move(fo));
  stats_.Route = conn_->Route();
}

std::unique_ptr<Session> Session::New(std::shared_ptr<rtc::Conn> conn, std::string hostID,
                                      std::shared_ptr<const files::Access> access) {
  std::unique_ptr<Session> s(new Session(std::move(conn), std::move(hostID), std::move(access)));
  s->recvThread_ = std::thread([p = s.get()] { p->receiveLoop(); });
  s->sendThread_ = std::thread([p = s.get()] { p->sendLoop(); });
  s->statsThread_ = std::thread([p = s.get()] { p->statsLoop(); });
  return s;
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

uint64_t Session::Snapshot(Picture* pic, uint64_t gen) const {
  if (gen == gen_.load(std::memory_order_acquire)) return gen;
  std::lock_guard<std::mutex> lk(picMu_);
  const uint64_t now = gen_.load(std::memory_order_relaxed);
  if (fb_.Empty() || gen == now) return gen;
  if (pic->W != fb_.W || pic->H != fb_.H || pic->Pix.size() != fb_.Pix.size()) {
    pic->W = fb_.W;
    pic->H = fb_.H;
    pic->Pix.resize(fb_.Pix.size());
  }
  std::copy(fb_.Pix.begin(), fb_.Pix.end(), pic->Pix.begin());
  return now;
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

void Session::notify() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = onUpdate_;
  }
  if (fn) fn();
}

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
  {
    std::lock_guard<std::mutex> lk(picMu_);
    decoder_.Apply(tiles, w, h, fb_);
    gen_.store(gen_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  std::lock_guard<std::mutex> lk(mu_);
  ++frames_;
}

void Session::receiveLoop() {
  bool collecting = false;
  uint32_t seq = 0;
  uint16_t fw = 0, fh = 0;
  std::vector<Bytes> tiles;
  for (;;) {
    auto r = conn_->Recv();
    if (!r.ok()) break;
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
      case proto::type::FrameBegin: {
        uint32_t s = 0;
        uint16_t w = 0, h = 0;
        if (!proto::ParseFrameBegin(m, &s, &w, &h)) s = w = h = 0;
        seq = s;
        fw = w;
        fh = h;
        if (m.size() == 9 && w != 0 && h != 0) {
          collecting = true;
          tiles.clear();
        }
        break;
      }
      case proto::type::Tile:
        if (collecting) tiles.push_back(std::move(m));
        break;
      case proto::type::FrameEnd: {
        uint32_t s;
        if (proto::ParseSeq(m, &s) && collecting && s == seq) {
          applyFrame(tiles, fw, fh);
          (void)conn_->Send(proto::Ack(s));  // directly, never behind queued input
          notify();
        }
        collecting = false;
        tiles.clear();
        break;
      }
      case proto::type::Pong: {
        int64_t sent;
        if (proto::ParsePong(m, &sent)) {
          std::lock_guard<std::mutex> lk(mu_);
          stats_.RTT = std::chrono::nanoseconds(UnixNanos() - sent);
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
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!closedBy_ && !err_) err_ = Error::New(kLostText);
  }
  notify();
}

void Session::statsLoop() {
  auto prev = SteadyClock::now();
  uint64_t prevBytes = conn_->BytesReceived();
  for (;;) {
    if (conn_->Done().WaitUntil(prev + std::chrono::seconds(1))) return;
    auto now = SteadyClock::now();
    double e = std::chrono::duration<double>(now - prev).count();
    uint64_t bytes = conn_->BytesReceived();
    {
      std::lock_guard<std::mutex> lk(mu_);
      stats_.FPS = static_cast<double>(frames_) / e;
      frames_ = 0;
      stats_.Mbps = static_cast<double>(bytes - prevBytes) * 8 / 1e6 / e;
      stats_.Route = conn_->Route();
    }
    prev = now;
    prevBytes = bytes;
    enqueue(proto::Ping(UnixNanos()));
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
  auto offer = rtc::Offer(cfg);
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
  return Session::New(*conn, hostID);
}

}  // namespace qm::viewer
