// The address-book sync of the App: rounds that merge the saved computers with the sealed
// address book at the account service, the loop that runs them, the long-poll watcher that
// notices changes made elsewhere, and listing this computer.
#include <algorithm>

#include "base/thread.h"
#include "core/app.h"

namespace qm::core {

namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 5;
constexpr auto kTick = 15s;
constexpr auto kRoundEvery = 180s;
constexpr auto kKickDelay = 1500ms;
constexpr auto kRoundDeadline = 45s;
constexpr auto kPollDeadline = 90s;
constexpr auto kSignedOutWait = 5s;
constexpr auto kFailedWait = 15s;
constexpr auto kUnsupportedWait = 10min;
// A service that answers a poll at once with the version it was given is polled at most
// this often, instead of at network speed.
constexpr auto kPollFloor = 1s;

const Error ErrSyncSignedOut =
    Error::New("you have been signed out \xE2\x80\x94 sign in again to keep your saved computers with your account");
const Error ErrKeptChanging =
    Error::New("the saved computers kept changing on another computer; it will be tried again");

int64_t unixSeconds(WallTime t) {
  if (t == WallTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<vault::Entry> toEntries(const std::vector<config::Peer>& peers) {
  std::vector<vault::Entry> out;
  out.reserve(peers.size());
  for (const auto& p : peers) out.push_back({p.ID, p.Name, p.Password, unixSeconds(p.Modified)});
  return out;
}

std::vector<config::Peer> toPeers(const std::vector<vault::Entry>& entries) {
  std::vector<config::Peer> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    WallTime t = e.Modified == 0 ? WallTime{} : WallTime(std::chrono::seconds(e.Modified));
    out.push_back({e.Name, e.ID, e.Password, t});
  }
  return out;
}

}  // namespace

struct App::syncRun {
  Signal stop;
  Context watch = Context::Background();  // ends at stop; bounds the watcher's requests
  std::thread loop;
  std::thread watcher;
  std::once_flag once;

  void Stop() {
    std::call_once(once, [this] {
      stop.Close();
      watch.Cancel();
      if (watcher.joinable()) watcher.join();
      if (loop.joinable()) loop.join();  // a round in progress finishes first
    });
  }
};

std::optional<App::syncCreds> App::syncKey() {
  if (!AccountAvailable()) return std::nullopt;
  config::Account a = Book()->Account();
  if (!a.SignedIn() || a.VaultKey.size() != 32) return std::nullopt;
  syncCreds c{a.Token, {}};
  std::copy(a.VaultKey.begin(), a.VaultKey.end(), c.key.begin());
  return c;
}

SyncStatus App::Sync() {
  SyncStatus s;
  if (!AccountAvailable()) return s;
  config::Account a = Book()->Account();
  s.On = a.SignedIn() && a.VaultKey.size() == 32;
  s.NeedsSignIn = a.SignedIn() && a.VaultKey.size() != 32;
  if (s.On) {
    std::lock_guard<std::mutex> lk(statusMu_);
    s.Err = syncErr_;
    s.At = syncAt_;
  }
  return s;
}

void App::SyncSoon() { (void)kicks_.TryPut(1); }

Result<bool> App::SyncComputers(const Context& ctx) {
  if (!runLock_.Lock(ctx)) return ctx.Err();
  struct Release {
    RunLock& lock;
    ~Release() { lock.Unlock(); }
  } release{runLock_};
  auto creds = syncKey();
  if (!creds) return false;
  // Signing out cancels the round's requests.
  Context round = ctx.WithCancel();
  auto use = beginUse(round, creds->token);
  if (!use) return false;  // signed out since
  Result<bool> r = syncRound(round, *creds);
  endUse(*use);
  // The status belongs to the session: one that ended during the round was reset with it.
  if (Book()->Account().Token == creds->token) {
    std::lock_guard<std::mutex> lk(statusMu_);
    if (r.ok()) {
      syncErr_.clear();
      syncAt_ = std::chrono::system_clock::now();
    } else {
      syncErr_ = r.error().Message();
    }
  }
  if (!r.ok()) Logf("sync: %v", r.error());
  return r;
}

Result<bool> App::syncRound(const Context& ctx, const syncCreds& creds) {
  const account::Client& svc = client();
  auto book = Book();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto stored = svc.Vault(ctx, creds.token);
    if (!stored.ok()) {
      if (account::SignedOut(stored.error())) {
        sessionEnded(creds.token);
        return ErrSyncSignedOut;
      }
      return stored.error();
    }
    std::vector<config::Peer> snapshot = book->Peers();
    std::vector<vault::Entry> local = toEntries(snapshot);
    config::SyncInfo state = book->SyncState();
    int64_t version = stored->Version;

    std::vector<vault::Entry> remote;
    bool damaged = false;
    if (version > 0) {
      auto opened = vault::Open(stored->Data, creds.key);
      if (opened.ok()) {
        remote = std::move(*opened);
      } else if (state.Version != 0) {
        // This sign-in has synced before, so the blob was readable once: another computer
        // wrote it with another key (the account's password changed). Overwriting it would
        // start a tug of war with that computer; only signing in again helps.
        return Errorf("%w \xE2\x80\x94 sign in again with the account's current password", opened.error());
      } else {
        Logf("sync: %v; replacing it with this computer's list", opened.error());
        damaged = true;
      }
    }

    bool useBase = version != 0 && !damaged && state.Version != 0 && version >= state.Version;
    const vault::Digests* base = useBase ? &state.Base : nullptr;
    std::vector<vault::Entry> merged = vault::Merge(base, local, remote, creds.key);

    if (damaged || version == 0 || !vault::Same(merged, remote, creds.key)) {
      // A round whose account ended writes nothing, not even at the service.
      if (book->Account().Token != creds.token) return config::ErrAccountEnded;
      QM_ASSIGN_OR_RETURN(Bytes blob, vault::Seal(merged, creds.key));
      auto put = svc.PutVault(ctx, creds.token, version, blob);
      if (!put.ok()) {
        if (account::VaultChanged(put.error())) continue;  // another computer wrote first
        return put.error();
      }
      version = *put;
    }

    vault::Digests next = vault::Base(merged, creds.key);
    const vault::Digests empty;
    if (state.Version == version && next == (base ? *base : empty) && vault::Same(merged, local, creds.key)) {
      return false;
    }
    // Stored only while the round's session is still the signed-in one: a sign-out during the
    // round reset the sync state, and a result merged against that must not come back.
    return book->ApplySync(toPeers(merged), snapshot, version, next, creds.token);
  }
  return ErrKeptChanging;
}

bool App::localChanges() {
  auto creds = syncKey();
  if (!creds) return false;
  config::SyncInfo state = Book()->SyncState();
  vault::Digests now = vault::Base(toEntries(Book()->Peers()), creds->key);
  if (now.size() != state.Base.size()) return true;
  for (const auto& [id, digest] : state.Base) {
    auto it = now.find(id);
    if (it == now.end() || it->second != digest) return true;
  }
  return false;
}

std::function<void()> App::StartSync(std::function<void()> notify) {
  auto run = std::make_shared<syncRun>();
  Error failed;
  {
    std::lock_guard<std::mutex> lk(runsMu_);
    if (closed_) return [] {};
    std::erase_if(runs_, [](const std::shared_ptr<syncRun>& r) { return r->stop.Closed(); });
    run->watch = life_.WithCancel();
    auto loop = StartThread([this, run, notify] { syncLoop(*run, notify); });
    if (loop.ok()) {
      run->loop = std::move(*loop);
      auto watcher = StartThread([this, run, notify] { watchVault(*run, notify); });
      if (watcher.ok()) run->watcher = std::move(*watcher);
      else failed = watcher.error();
    } else {
      failed = loop.error();
    }
    if (!failed) runs_.push_back(run);
  }
  if (failed) {
    // Without both tasks there is no sync to run; the windows show why.
    run->Stop();
    Logf("sync: cannot start: %v", failed);
    std::lock_guard<std::mutex> lk(statusMu_);
    syncErr_ = "cannot start syncing: " + failed.Message();
    return [] {};
  }
  // Touches only the run, so it may be called after the App is gone.
  return [run] { run->Stop(); };
}

void App::stopSyncRuns() {
  std::vector<std::shared_ptr<syncRun>> runs;
  {
    std::lock_guard<std::mutex> lk(runsMu_);
    runs.swap(runs_);
  }
  for (auto& r : runs) r->Stop();
}

void App::syncLoop(syncRun& run, const std::function<void()>& notify) {
  TimePoint nextTick = SteadyClock::now() + kTick;
  std::optional<TimePoint> lastStart;
  for (;;) {
    if (!lastStart || SteadyClock::now() - *lastStart >= kRoundEvery || localChanges()) {
      lastStart = SteadyClock::now();
      SyncStatus before = Sync();
      // Its own deadline: stopping the loop lets a round in progress finish.
      Result<bool> r = SyncComputers(life_.WithTimeout(kRoundDeadline));
      SyncStatus after = Sync();
      bool changed = r.ok() && *r;
      if (notify && (changed || before.On != after.On || before.Err != after.Err ||
                     before.At.has_value() != after.At.has_value())) {
        notify();
      }
    }
    int woke = WaitAny({&run.stop, &kicks_}, nextTick);
    if (woke == 0) return;
    if (woke < 0) {
      while (nextTick <= SteadyClock::now()) nextTick += kTick;
      continue;
    }
    (void)kicks_.TryGet();
    // Kicks in quick succession lead to one round.
    if (run.stop.WaitFor(kKickDelay)) return;
    lastStart.reset();
  }
}

void App::watchVault(syncRun& run, const std::function<void()>& notify) {
  const Context& ctx = run.watch;
  auto pause = [&](Duration d) { return !ctx.Done().WaitFor(d); };  // false once stopped
  while (!ctx.IsDone()) {
    auto creds = syncKey();
    if (!creds) {
      if (!pause(kSignedOutWait)) return;
      continue;
    }
    int64_t polled = Book()->SyncState().Version;
    TimePoint started = SteadyClock::now();
    Context req = ctx.WithTimeout(kPollDeadline);
    auto poll = beginUse(req, creds->token);
    if (!poll) continue;  // signed out (or in again) since
    auto r = client().WaitVault(req, creds->token, polled);
    endUse(*poll);
    if (ctx.IsDone()) return;
    if (r.ok() && *r == polled) {
      Duration spent = SteadyClock::now() - started;
      if (spent < kPollFloor && !pause(kPollFloor - spent)) return;
      continue;
    }
    if (r.ok()) {
      Result<bool> round = SyncComputers(ctx.WithTimeout(kRoundDeadline));
      if (round.ok() && *round && notify) notify();
      if ((!round.ok() || Book()->SyncState().Version == polled) && !pause(kFailedWait)) return;
      continue;
    }
    Duration wait = kFailedWait;
    if (account::Unsupported(r.error())) {
      wait = kUnsupportedWait;
    } else if (account::SignedOut(r.error())) {
      sessionEnded(creds->token);
      wait = kSignedOutWait;
    }
    if (!pause(wait)) return;
  }
}

bool App::ThisComputerListed() {
  if (!Sync().On) return false;
  std::string id = ID();
  auto peers = Book()->Peers();
  return std::any_of(peers.begin(), peers.end(), [&](const config::Peer& p) { return p.ID == id; });
}

Error App::ListThisComputer(const Context& ctx) {
  if (!Sync().On) return Error::New("sign in to a Quillomar account first");
  (void)SyncComputers(ctx);
  std::string id = ID();
  auto peers = Book()->Peers();
  bool known = std::any_of(peers.begin(), peers.end(), [&](const config::Peer& p) { return p.ID == id; });
  std::string name;
  if (!known) {
    name = Cfg->DeviceName();
    if (name.empty()) name = FormattedID();
  }
  if (Error e = Book()->SavePeer({name, id, Cfg->Password(), {}})) return e;
  SyncSoon();
  return {};
}

Error App::UnlistThisComputer() {
  if (Error e = Book()->RemovePeer(ID())) return e;
  SyncSoon();
  return {};
}

void App::ThisComputerChanged() {
  if (!Sync().On) return;
  std::string id = ID(), password = Cfg->Password();
  auto peers = Book()->Peers();
  auto own = std::find_if(peers.begin(), peers.end(), [&](const config::Peer& p) { return p.ID == id; });
  if (own == peers.end() || own->Password == password) return;
  if (Error e = Book()->SavePeer({"", id, password, {}})) {
    Logf("sync: this computer's new password was not recorded: %v", e);
    return;
  }
  SyncSoon();
}

}  // namespace qm::core
