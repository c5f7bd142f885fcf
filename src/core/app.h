// The App: joins the settings store, the message bus, the host side, the account service and
// the address-book sync into the one object that every role working with remote sessions
// builds, and makes connections to other computers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/result.h"
#include "config/config.h"
#include "host/host.h"
#include "release/release.h"
#include "rendezvous/bus.h"
#include "rtc/config.h"
#include "vault/vault.h"
#include "viewer/session.h"

namespace qm::core {

struct AppOptions {
  std::string Path;  // empty: Resolve chooses
  bool Machine = false;
  std::function<host::CaptureHookFns()> CaptureHook;
  std::function<std::vector<std::string>()> CopiedFiles;
  std::function<Error(const std::vector<std::string>&)> SetCopiedFiles;
  bool ServiceManaged = false;
  qm::Logf Logf;
  std::string Version;
  // Test seams: the bus's trust store, where the host captures and injects, and the account
  // service to use instead of the built-in one.
  rendezvous::BusOptions BusOptions;
  host::Seams HostSeams;
  struct AccountService {
    std::string URL;         // empty: none
    std::string TrustStore;  // PEM file of the certificates to trust for it; empty: the system's
  };
  std::optional<AccountService> Account;
  // The web site and the release key to use instead of the built-in ones.
  struct WebSite {
    std::string URL;         // empty: none
    std::string TrustStore;  // PEM file of the certificates to trust for it; empty: the system's
    std::string ReleaseKey;  // the key's text, as a build names it
  };
  std::optional<WebSite> Web;
};

// What the windows show of the account.
struct AccountState {
  bool Available = false;
  bool SignedIn = false;
  std::string Email;
  std::string Ended;

  bool operator==(const AccountState&) const = default;
};

// What the windows show of the address-book sync. Err and At are empty while On is false.
struct SyncStatus {
  bool On = false;           // an account service, a session token and a usable key
  bool NeedsSignIn = false;  // a token, but a key that cannot be used
  std::string Err;           // the last failed round's text; empty after a successful one
  std::optional<WallTime> At;  // the last successful round

  bool operator==(const SyncStatus&) const = default;
};

// The result of the last update check, as the windows show it.
struct UpdateStatus {
  bool Possible = false;  // a web site and a usable release key; computed at every read
  std::optional<WallTime> Checked;  // when the last check completed
  std::string Latest;  // the newest published version, or this copy's when nothing is published
  std::string Notes;   // the release notes of Latest
  bool Newer = false;  // Latest is newer than this copy
  std::string Err;     // the last failed check's text; empty after a successful one

  bool operator==(const UpdateStatus&) const = default;
};

// What DownloadUpdate gives: the installer's path and the release's manifest, or the failure
// (with the manifest when the notice was read).
struct UpdateDownload {
  std::string Path;
  release::Manifest Manifest;
  Error Err;
};

// A connection attempt that found no usable route.
struct NoRouteError {
  bool Relayed = false;
  bool CanSignIn = false;
  std::string Text() const;
};

// The failure of a connection attempt as the App reports it: the transport's no-route error (through
// any wrapping) becomes a NoRouteError with the given facts; anything else stays as it is.
Error connectFailure(const Error& err, bool relayed, bool canSignIn);

class App {
 public:
  static Result<std::unique_ptr<App>> NewWithOptions(AppOptions opts);
  ~App();  // closes
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops the sync tasks and the host, then closes the bus; nothing starts afterwards.
  // Harmless when repeated.
  void Close();

  std::shared_ptr<config::Config> Cfg;
  std::unique_ptr<rendezvous::Bus> Bus;
  std::unique_ptr<host::Host> Host;
  qm::Logf Logf;
  std::string Version;
  std::atomic<bool> RelayOnly{false};

  std::string ID() const;
  std::string FormattedID() const;
  // The store of saved computers, the account, the theme and the invitation flag.
  std::shared_ptr<config::Config> Book();
  bool ServiceManaged() const { return serviceManaged_; }
  // Whether the build names an account service (signing in, relays and sync).
  bool AccountAvailable() const { return !accountURL_.empty(); }
  // The web site's address (empty when none is built in): its pages and release notices.
  const std::string& WebURL() const { return webURL_; }
  rtc::Config RTCConfig() const;
  // Saves remote access; on success the hosting worker starts or stops the host without
  // making the caller wait.
  Error SetAllowRemote(bool on);

  Result<std::unique_ptr<viewer::Session>> Connect(const Context& ctx, const std::string& id,
                                                   const std::string& password);

  // The account.
  AccountState Account();
  Error SignIn(const Context& ctx, const std::string& email, const std::string& password);
  Error SignOut(const Context& ctx);
  Error RefreshAccount(const Context& ctx);

  // The address-book sync.
  SyncStatus Sync();
  // Starts the loop and the long-poll watcher; `notify` runs on their tasks, outside every
  // lock, when something the windows show may have changed. The returned function stops both
  // (only its first call acts); Close stops them too.
  std::function<void()> StartSync(std::function<void()> notify);
  // Asks the loop for a round soon; never waits.
  void SyncSoon();
  // One round now; true when the saved computers changed.
  Result<bool> SyncComputers(const Context& ctx);
  bool ThisComputerListed();
  Error ListThisComputer(const Context& ctx);
  Error UnlistThisComputer();
  // After this computer's access password changed: its own entry follows.
  void ThisComputerChanged();

  // Updates. The update lock is held only to copy or replace the status, never across a
  // request, so the window reads Updates() while a check runs.
  UpdateStatus Updates();
  UpdateStatus CheckForUpdate(const Context& ctx);
  // Makes sure the installer of a newer release is in `folder`: one already there that matches
  // is used as it is, else it is downloaded. `progress(done, total)` sees the bytes. The status
  // is not changed.
  UpdateDownload DownloadUpdate(const Context& ctx, const std::string& folder, const release::Progress& progress);

 private:
  App() = default;
  struct syncRun;
  struct syncCreds {
    std::string token;
    vault::Key key;
  };

  // hosting
  void wantHosting();
  void hostingLoop();
  // account
  const account::Client& client();
  std::vector<rtc::ICEServer> relayServers(const Context& ctx);
  void forget();
  void endUsesOf(const std::string& token, const Context& ctx);
  void sessionEnded(const std::string& token);
  // sync
  std::optional<syncCreds> syncKey();
  Result<bool> syncRound(const Context& ctx, const syncCreds& creds);
  bool localChanges();
  void syncLoop(syncRun& run, const std::function<void()>& notify);
  void watchVault(syncRun& run, const std::function<void()>& notify);
  void stopSyncRuns();
  // updates
  bool updatePossible() const;
  std::string releaseFolder() const;

  bool serviceManaged_ = false;
  std::once_flag bookOnce_;
  std::shared_ptr<config::Config> book_;
  std::atomic<bool> closed_{false};
  Context life_ = Context::Background().WithCancel();  // ends with Close

  // One worker applies the latest wanted hosting state, in order.
  std::mutex hostingMu_;
  std::condition_variable hostingCv_;
  bool hostingDirty_ = false;
  bool hostingClosed_ = false;
  std::thread hosting_;

  std::string accountURL_;
  std::string accountTrust_;
  std::once_flag clientOnce_;
  account::Client client_;
  std::mutex accountMu_;  // the relay cache and the ended account; never held across a request
  std::vector<rtc::ICEServer> relays_;
  std::string relaysToken_;  // the session they were given to; they serve no other
  WallTime relaysUntil_{};
  std::string ended_;

  // The run lock, held for a whole sync round. Waiting for it is bounded by the waiter's
  // deadline, so that a round stuck on a slow request holds up nobody past theirs.
  class RunLock {
   public:
    RunLock() { (void)slot_.TryPut(1); }
    bool Lock(const Context& ctx) { return slot_.Get(ctx).has_value(); }
    void Unlock() { (void)slot_.TryPut(1); }

   private:
    Queue<int> slot_{1};
  };
  RunLock runLock_;
  // What carries a session token right now (sync rounds and long polls), each with a context
  // that signing out cancels, so that nothing is sent with the old token after the logout.
  std::optional<uint64_t> beginUse(const Context& ctx, const std::string& token);
  void endUse(uint64_t id);
  void cancelUsesOf(const std::string& token);
  std::mutex usesMu_;
  std::condition_variable usesCv_;
  uint64_t useSeq_ = 0;
  std::map<uint64_t, std::pair<Context, std::string>> uses_;
  Queue<int> kicks_{1};
  std::mutex statusMu_;
  std::string syncErr_;
  std::optional<WallTime> syncAt_;
  std::mutex runsMu_;
  std::vector<std::shared_ptr<syncRun>> runs_;

  std::string webURL_;
  std::string releaseKey_;
  release::WebClient web_;
  std::mutex updateMu_;  // the update status; never held across a request
  UpdateStatus update_;
};

}  // namespace qm::core
