// The account half of the App: signing in and out, the account state the windows show, and
// the relay servers that a signed-in account adds to connections.
#include <algorithm>

#include "account/client.h"
#include "core/app.h"

namespace qm::core {

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayRequest = 5s;
constexpr auto kRelayValidity = 1h;
constexpr auto kSignOutRound = 8s;
constexpr auto kAbandonedSessionEnd = 10s;

}  // namespace

const account::Client& App::client() {
  std::call_once(clientOnce_, [this] {
    client_.BaseURL = accountURL_;
    client_.UserAgent = "Quillomar/" + Version;
    client_.TrustStore = accountTrust_;
  });
  return client_;
}

void App::forget() {
  {
    std::lock_guard<std::mutex> lk(accountMu_);
    relays_.clear();
    relaysToken_.clear();
    relaysUntil_ = {};
    ended_.clear();
  }
  std::lock_guard<std::mutex> lk(statusMu_);
  syncErr_.clear();
  syncAt_.reset();
}

// The service no longer knows the session of `token`.
void App::sessionEnded(const std::string& token) {
  auto book = Book();
  config::Account stored = book->Account();
  if (stored.Token != token) return;  // signed in again meanwhile
  forget();
  {
    std::lock_guard<std::mutex> lk(accountMu_);
    ended_ = stored.Email;
  }
  if (Error e = book->SetAccount({})) Logf("account: cannot clear the ended session: %v", e);
}

AccountState App::Account() {
  AccountState s;
  if (!AccountAvailable()) return s;
  s.Available = true;
  config::Account a = Book()->Account();
  s.SignedIn = a.SignedIn();
  s.Email = a.Email;
  if (!s.SignedIn) {
    std::lock_guard<std::mutex> lk(accountMu_);
    s.Ended = ended_;
  }
  return s;
}

Error App::SignIn(const Context& ctx, const std::string& email, const std::string& password) {
  if (!AccountAvailable()) return Error::New("this copy of Quillomar has no account service to sign in to");
  auto in = client().SignIn(ctx, email, password);
  if (!in.ok()) return in.error();
  forget();
  auto endSession = [&] {
    // Not bound to the caller, who may have given up already.
    (void)client().SignOut(Context::Background().WithTimeout(kAbandonedSessionEnd), in->Token);
  };
  auto key = vault::DeriveKey(in->Email, password);
  if (!key.ok()) {
    endSession();
    return Errorf("signed in, but the sign-in could not be saved: %w", key.error());
  }
  config::Account a{in->Email, in->Token, Bytes(key->begin(), key->end())};
  if (Error e = Book()->SetAccount(a)) {
    endSession();
    return Errorf("signed in, but the sign-in could not be saved: %w", e);
  }
  (void)RefreshAccount(ctx);
  SyncSoon();
  return {};
}

std::optional<uint64_t> App::beginUse(const Context& ctx, const std::string& token) {
  std::lock_guard<std::mutex> lk(usesMu_);
  // Checked under the lock that signing out cancels under: a use that begins after the token
  // was cleared never sends it.
  if (Book()->Account().Token != token) return std::nullopt;
  uint64_t id = ++useSeq_;
  uses_.emplace(id, std::pair{ctx, token});
  return id;
}

void App::endUse(uint64_t id) {
  {
    std::lock_guard<std::mutex> lk(usesMu_);
    uses_.erase(id);
  }
  usesCv_.notify_all();
}

void App::cancelUsesOf(const std::string& token) {
  std::lock_guard<std::mutex> lk(usesMu_);
  for (const auto& [id, use] : uses_) {
    if (use.second == token) use.first.Cancel();
  }
}

// Once the token is no longer stored nothing new takes it up; this cancels what still carries
// it (a sync round, a long poll) and waits for it to end, so the logout is its last request.
// The wait ends with the caller's deadline.
void App::endUsesOf(const std::string& token, const Context& ctx) {
  cancelUsesOf(token);
  std::unique_lock<std::mutex> lk(usesMu_);
  auto gone = [&] {
    return std::none_of(uses_.begin(), uses_.end(), [&](const auto& u) { return u.second.second == token; });
  };
  // In short steps, so that a cancelled caller is noticed too.
  while (!gone() && !ctx.IsDone()) {
    usesCv_.wait_until(lk, std::min(ctx.Deadline(), SteadyClock::now() + std::chrono::milliseconds(50)));
  }
}

Error App::SignOut(const Context& ctx) {
  auto book = Book();
  config::Account a = book->Account();
  if (ThisComputerListed() && !book->RemovePeer(ID())) {
    // A round of this session still under way gives way to the one that carries the removal.
    cancelUsesOf(a.Token);
    (void)SyncComputers(ctx.WithTimeout(kSignOutRound));
  }
  forget();
  if (a.SignedIn()) {
    if (Error e = book->SetAccount({})) return e;
    endUsesOf(a.Token, ctx);
    if (AccountAvailable()) (void)client().SignOut(ctx, a.Token);
  }
  return {};
}

Error App::RefreshAccount(const Context& ctx) {
  if (!AccountAvailable()) return {};
  config::Account a = Book()->Account();
  if (!a.SignedIn()) return {};
  auto me = client().Me(ctx, a.Token);
  if (me.ok()) return {};
  if (account::SignedOut(me.error())) {
    sessionEnded(a.Token);
    return Error::New("you have been signed out \xE2\x80\x94 sign in again");
  }
  return me.error();
}

std::vector<rtc::ICEServer> App::relayServers(const Context& ctx) {
  if (!AccountAvailable()) return {};
  config::Account a = Book()->Account();
  if (!a.SignedIn()) return {};
  {
    std::lock_guard<std::mutex> lk(accountMu_);
    if (relaysToken_ == a.Token && std::chrono::system_clock::now() < relaysUntil_) return relays_;
  }
  auto got = client().Relay(ctx.WithTimeout(kRelayRequest), a.Token);
  if (!got.ok()) {
    if (account::SignedOut(got.error())) sessionEnded(a.Token);
    else Logf("account: no relay for this connection: %v", got.error());
    return {};
  }
  std::vector<rtc::ICEServer> servers;
  for (const auto& s : got->ICEServers) {
    if (s.URLs.empty()) continue;
    servers.push_back(rtc::ICEServer{s.URLs, s.Username, s.Credential});
  }
  WallTime now = std::chrono::system_clock::now();
  WallTime until = now + kRelayValidity;
  if (got->ExpiresAt && *got->ExpiresAt - kRelayValidity < until) until = *got->ExpiresAt - kRelayValidity;
  std::lock_guard<std::mutex> lk(accountMu_);
  // Kept with the session it was asked with: a sign-out and a sign-in during the request
  // leave nothing of the old session to the new one.
  relays_ = servers;
  relaysToken_ = a.Token;
  relaysUntil_ = until;
  return servers;
}

}  // namespace qm::core
