// The App: joins the settings store, the message bus and the host side into the one object
// that every role working with remote sessions builds, and makes connections to other
// computers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/tasks.h"
#include "config/config.h"
#include "host/host.h"
#include "rendezvous/bus.h"
#include "rtc/config.h"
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
  // Test seams: the bus's trust store, and where the host captures and injects.
  rendezvous::BusOptions BusOptions;
  host::Seams HostSeams;
};

// What the windows show of the account.
struct AccountState {
  bool Available = false;
  bool SignedIn = false;
  std::string Email;
  std::string Ended;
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

  // Stops the host, then closes the bus. Harmless when repeated.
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
  // Whether signing in, relays and sync are available: needs a built-in account service and
  // the account client, which this build does not have yet.
  bool AccountAvailable() const;
  rtc::Config RTCConfig() const;
  // Saves remote access; on success starts or stops the host on a task of its own.
  Error SetAllowRemote(bool on);

  Result<std::unique_ptr<viewer::Session>> Connect(const Context& ctx, const std::string& id,
                                                   const std::string& password);

  AccountState Account() const;

 private:
  App() = default;
  std::vector<rtc::ICEServer> relayServers(const Context& ctx);

  bool serviceManaged_ = false;
  std::once_flag bookOnce_;
  std::shared_ptr<config::Config> book_;
  Tasks tasks_;  // host starts and stops
  std::atomic<bool> closed_{false};
};

}  // namespace qm::core
