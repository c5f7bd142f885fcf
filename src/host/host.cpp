#include "host/host.h"

#include <algorithm>
#include <condition_variable>

#include "base/format.h"
#include "host/session.h"
#include "rendezvous/bus.h"
#include "rtc/conn.h"
#include "rtc/peer.h"

namespace qm::host {

namespace {
constexpr auto kChannelWait = std::chrono::seconds(40);
}

// The bus may run the handler after the subscription is undone (a delivery already on its
// way), so every call checks in here: once shut, calls are refused without touching the Host,
// and the Host waits for those already inside before it goes.
struct Host::Handling {
  std::mutex m;
  std::condition_variable left;
  int inside = 0;
  bool shut = false;

  bool enter() {
    std::lock_guard<std::mutex> lk(m);
    if (shut) return false;
    ++inside;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(m);
    if (--inside == 0) left.notify_all();
  }
  void shutAndWait() {
    std::unique_lock<std::mutex> lk(m);
    shut = true;
    left.wait(lk, [&] { return inside == 0; });
  }
};

Host::Host(Options opts)
    : opts_(std::move(opts)), clock_(opts_.Clock ? *opts_.Clock : SystemClock()),
      handling_(std::make_shared<Handling>()) {}

Host::~Host() {
  Stop();
  life_.Cancel();  // offers inside stop gathering, waiting tasks stop waiting
  handling_->shutAndWait();  // an offer inside may still start a waiting task
  tasks_.Wait();
}

void Host::changed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void Host::OnChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  onChange_ = std::move(fn);
}

void Host::Start() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (accepting_ != Accepting::No) return;
    accepting_ = Accepting::Starting;
  }
  std::function<void()> unsubscribe;
  if (opts_.Bus) {
    auto handler = [this, calls = handling_](const rendezvous::Offer& o) -> Result<std::string> {
      if (!calls->enter()) return rendezvous::Reject("disabled");  // the Host is going
      struct Leave {
        Handling& h;
        ~Leave() { h.leave(); }
      } leave{*calls};
      return handle(o);
    };
    unsubscribe = rendezvous::Listen(*opts_.Bus, opts_.Identity, std::move(handler), clock_);
  }
  bool keep;
  {
    std::lock_guard<std::mutex> lk(mu_);
    keep = accepting_ == Accepting::Starting;
    if (keep) {
      accepting_ = Accepting::Yes;
      stop_ = unsubscribe;
    }
  }
  if (!keep) {
    // Stop ran while we were subscribing.
    if (unsubscribe) unsubscribe();
    return;
  }
  opts_.Logf("host: accepting connections as %s", identity::FormatID(opts_.Identity.ID()));
  changed();
}

void Host::Stop() {
  std::function<void()> stop;
  std::vector<std::shared_ptr<session>> snapshot;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop = std::move(stop_);
    stop_ = nullptr;
    accepting_ = Accepting::No;
    for (auto& [id, s] : sessions_) snapshot.push_back(s);
  }
  if (stop) stop();
  for (auto& s : snapshot) s->conn().Close();
  changed();
}

std::vector<SessionInfo> Host::Sessions() const {
  std::vector<std::shared_ptr<session>> list;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, s] : sessions_) list.push_back(s);
  }
  std::vector<SessionInfo> out;
  for (auto& s : list) out.push_back({s->id(), s->viewer(), s->since(), s->conn().Route()});
  return out;  // the map keeps ascending IDs
}

void Host::Kick(uint64_t id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  s->conn().Close();
}

Result<std::string> Host::handle(const rendezvous::Offer& offer) {
  const std::string viewer = cleanName(offer.ViewerName);
  const TimePoint now = clock_.Now();
  std::unique_lock<std::mutex> lk(mu_);
  if (accepting_ == Accepting::No) return rendezvous::Reject("disabled");
  if (lockout_.locked(now)) return rendezvous::Reject("locked");
  std::string password = opts_.Password ? opts_.Password() : std::string();
  if (passwordMatches(password, offer.Password)) {
    lockout_.succeeded();
    if (static_cast<int>(sessions_.size()) >= kMaxSessions) return rendezvous::Reject("busy");
    lk.unlock();
    rtc::Config cfg = opts_.RTC ? opts_.RTC() : rtc::Config{};
    auto answer = rtc::Answer(cfg, offer.SDP, life_);
    if (!answer.ok()) {
      opts_.Logf("host: cannot answer %q: %v", viewer, answer.error());
      return answer.error();
    }
    auto peer = answer->peer;
    if (!tasks_.Go([this, viewer, peer] { waitAndServe(viewer, peer); })) {
      peer->Close();
      Error e = Error::New("host: no thread could be started to wait for the connection");
      opts_.Logf("host: cannot answer %q: %v", viewer, e);
      return e;
    }
    return answer->sdp;
  }
  if (lockout_.failed(now)) {
    WallTime until = clock_.WallNow() + kLockFor;
    lk.unlock();
    opts_.Logf("host: too many wrong passwords; refusing connections until %s", kitchenTime(until));
  } else {
    lk.unlock();
  }
  opts_.Logf("host: wrong password from %q", viewer);
  return rendezvous::Reject("bad_password");
}

void Host::waitAndServe(const std::string& viewer, const std::shared_ptr<rtc::Peer>& peer) {
  auto ctx = life_.WithTimeout(kChannelWait);
  auto conn = peer->Wait(ctx);
  ctx.Cancel();
  if (!conn.ok()) {
    opts_.Logf("host: %q authenticated but the link failed: %v", viewer, conn.error());
    peer->Close();
    return;
  }
  serveConn(viewer, *conn);
}

void Host::serveConn(const std::string& viewer, const std::shared_ptr<rtc::Conn>& conn) {
  std::shared_ptr<session> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (accepting_ == Accepting::No || static_cast<int>(sessions_.size()) >= kMaxSessions) {
      s = nullptr;
    } else {
      uint64_t id = ++nextID_;
      s = std::make_shared<session>(opts_, id, conn, viewer, clock_.WallNow());
      sessions_[id] = s;
    }
  }
  if (!s) {
    conn->Close();
    return;
  }
  opts_.Logf("host: %q connected (%s)", viewer, conn->Route());
  changed();
  s->serve();
  {
    std::lock_guard<std::mutex> lk(mu_);
    sessions_.erase(s->id());
  }
  opts_.Logf("host: %q disconnected", viewer);
  changed();
}

}  // namespace qm::host
