#include "core/app.h"

#include "base/buildinfo.h"
#include "base/thread.h"
#include "config/paths.h"
#include "files/access.h"
#include "identity/identity.h"
#include "rtc/errors.h"

namespace qm::core {

std::string NoRouteError::Text() const {
  if (Relayed) {
    return "the connection could not be made, directly or through the Quillomar relay \xE2\x80\x94 check that both "
           "computers are online";
  }
  if (CanSignIn) {
    return "these two networks do not allow a direct connection \xE2\x80\x94 sign in to a free Quillomar account "
           "(Settings, Account) to connect through the Quillomar relay";
  }
  return "could not establish a direct connection between the two networks";
}

Error connectFailure(const Error& err, bool relayed, bool canSignIn) {
  if (!err.Is(rtc::ErrNoRoute)) return err;
  NoRouteError nr{relayed, canSignIn};
  return Error::WithValue(nr, nr.Text(), err);
}

Result<std::unique_ptr<App>> App::NewWithOptions(AppOptions opts) {
  std::string path = opts.Path;
  bool machine = opts.Machine;
  if (path.empty()) {
    auto r = config::Resolve();
    if (!r.ok()) return r.error();
    path = r->path;
    machine = r->machine;
  }
  // A fresh file whose first save failed comes back with its store; running on it would give
  // this computer a new ID and password on every start, so that is a failure too.
  auto loaded = config::LoadScoped(path, machine);
  if (loaded.error) return loaded.error;

  std::unique_ptr<App> app(new App());
  app->Cfg = loaded.config;
  app->Logf = opts.Logf;
  app->Version = opts.Version;
  app->serviceManaged_ = opts.ServiceManaged;
  // First, so that a system out of threads fails the build before anything has started. The
  // worker touches the host only once asked to, after it is made.
  App* self = app.get();
  auto hosting = StartThread([self] { self->hostingLoop(); });
  if (!hosting.ok()) return Wrap(hosting.error(), "cannot start the hosting worker");
  app->hosting_ = std::move(*hosting);
  app->Bus = rendezvous::NewBus(app->Cfg->Brokers(), app->Logf, opts.BusOptions);

  host::Options ho;
  ho.Identity = app->Cfg->Identity();
  ho.Bus = app->Bus.get();
  ho.RTC = [self] { return self->RTCConfig(); };
  auto cfg = app->Cfg;
  ho.Password = [cfg] { return cfg->Password(); };
  ho.AllowInput = [cfg] { return cfg->AllowInput(); };
  ho.Hostname = app->Cfg->DeviceName();
  ho.Logf = app->Logf;
  ho.CaptureHook = opts.CaptureHook;
  ho.CopiedFiles = opts.CopiedFiles;
  ho.SetCopiedFiles = opts.SetCopiedFiles;
  ho.Seams = opts.HostSeams;
  // With administrator rights the host acts for the user signed in to this computer.
  ho.Files = files::SessionUser();
  app->Host = std::make_unique<host::Host>(std::move(ho));

  if (opts.Account) {
    app->accountURL_ = opts.Account->URL;
    app->accountTrust_ = opts.Account->TrustStore;
  } else {
    app->accountURL_ = std::string(build::kAccountURL);
  }
  if (opts.Web) {
    app->webURL_ = opts.Web->URL;
    app->web_.TrustStore = opts.Web->TrustStore;
    app->releaseKey_ = opts.Web->ReleaseKey;
  } else {
    app->webURL_ = std::string(build::kWebURL);
    app->releaseKey_ = std::string(build::kReleaseKey);
  }

  if (app->Cfg->AllowRemote() && !app->serviceManaged_) app->wantHosting();
  return app;
}

App::~App() { Close(); }

void App::Close() {
  if (closed_.exchange(true)) return;
  life_.Cancel();
  stopSyncRuns();
  {
    std::lock_guard<std::mutex> lk(hostingMu_);
    hostingClosed_ = true;
  }
  hostingCv_.notify_all();
  // A start in progress finishes first, so the stop below undoes it.
  if (hosting_.joinable()) hosting_.join();
  if (Host) Host->Stop();
  if (Bus) Bus->Close();
}

void App::wantHosting() {
  {
    std::lock_guard<std::mutex> lk(hostingMu_);
    if (hostingClosed_) return;
    hostingDirty_ = true;
  }
  hostingCv_.notify_all();
}

// Starting and stopping in the order asked, with the setting read again before each step, so
// quick on-then-off ends stopped and nothing starts after Close.
void App::hostingLoop() {
  std::unique_lock<std::mutex> lk(hostingMu_);
  for (;;) {
    hostingCv_.wait(lk, [this] { return hostingDirty_ || hostingClosed_; });
    if (hostingClosed_) return;
    hostingDirty_ = false;
    lk.unlock();
    if (Cfg->AllowRemote()) Host->Start();
    else Host->Stop();
    lk.lock();
  }
}

std::string App::ID() const { return identity::IDFromPublic(Cfg->Identity().Public); }
std::string App::FormattedID() const { return identity::FormatID(ID()); }

std::shared_ptr<config::Config> App::Book() {
  std::call_once(bookOnce_, [this] {
    book_ = Cfg;
    if (!config::IsMachinePath(Cfg->Path())) return;
    auto def = config::DefaultPath();
    if (!def.ok()) {
      Logf("saved computers: cannot open the per-user settings, using the shared ones: %v", def.error());
      return;
    }
    auto user = config::LoadScoped(*def, false);
    if (!user.config || user.error) {
      Logf("saved computers: cannot open the per-user settings, using the shared ones: %v", user.error);
      return;
    }
    book_ = user.config;
  });
  return book_;
}

rtc::Config App::RTCConfig() const {
  rtc::Config c;
  for (const auto& s : Cfg->ICEServers()) {
    rtc::ICEServer e;
    e.URLs = s.URLs;
    e.Username = s.Username;
    if (!s.Credential.empty()) e.Credential = s.Credential;
    c.ICEServers.push_back(std::move(e));
  }
  c.RelayOnly = false;
  return c;
}

Error App::SetAllowRemote(bool on) {
  if (Error e = Cfg->SetAllowRemote(on)) return e;
  wantHosting();
  return {};
}

Result<std::unique_ptr<viewer::Session>> App::Connect(const Context& ctx, const std::string& id,
                                                      const std::string& password) {
  rtc::Config base = RTCConfig();
  auto servers = base.ICEServers;
  auto relays = relayServers(ctx);
  servers.insert(servers.end(), relays.begin(), relays.end());
  bool relayOnly = base.RelayOnly;
  if (RelayOnly.load()) {
    if (relays.empty()) {
      return Error::New("no relay to test: sign in to a Quillomar account in the app first (Settings, Account)");
    }
    relayOnly = true;
  }
  auto s = viewer::Connect(ctx, *Bus, servers, relayOnly, id, password, Cfg->DeviceName());
  if (!s.ok()) return connectFailure(s.error(), !relays.empty(), AccountAvailable() && !Book()->Account().SignedIn());
  return s;
}

}  // namespace qm::core
