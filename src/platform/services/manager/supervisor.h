// Starting and supervising the services' processes: a process is started with a channel to the
// manager, which it must reach in time; controls and session changes go to it over that
// channel; a process that ends without having said it stopped crashed, and its service's
// recovery actions restart it. A shutdown stops every service and ends once none runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/wait.h"
#include "platform/services/manager/connections.h"
#include "platform/services/manager/log.h"
#include "platform/services/manager/service_table.h"
#include "platform/services/sessions.h"

namespace qm::platform::manager {

class Supervisor {
 public:
  Supervisor(ServiceTable& table, Connections& conns, ManagerLog& log) : table_(table), conns_(conns), log_(log) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Watches the seat for session changes, from the console session as it is now.
  void WatchSessions();
  // The watch's descriptor, or -1 when the seat cannot be watched.
  int WatchFd() const;
  // Tells the services that take session changes what changed, when anything did.
  void OnWatch();

  // Starts the services that start with the manager.
  void StartAutomatic();
  // The services running (or starting) now, by key; and starting those again, which is what a
  // manager that takes over from another does instead of StartAutomatic.
  std::vector<std::string> RunningServices() const;
  void StartAgain(const std::vector<std::string>& keys);
  // The requests "start" (answered once the service's process reaches the manager: `*deferred`)
  // and "control", on the service the caller's handle names.
  Json Start(int fd, Service& s, const Json& req, bool* deferred);
  Json Control(Service& s, const Json& req);

  // A service's channel is readable, or its process's pidfd.
  void OnChannel(const std::string& key);
  void OnExit(const std::string& key);
  // An ended child: true when it was a service's process, whose end is then handled.
  bool Ended(pid_t pid);

  // Restarts that are due and starts that took too long; `*next` is moved up to when to look
  // again. False once a shutdown is complete.
  bool Tick(TimePoint now, TimePoint* next);
  void BeginShutdown(const std::string& why);
  bool ShuttingDown() const { return shuttingDown_; }

 private:
  Error startService(const std::string& key, const std::vector<std::string>& args);
  Json control(Service& s, uint32_t control);
  void readChannel(const std::string& key);
  void closeChannel(Service& s);
  void exited(const std::string& key);
  void failed(const std::string& key, Service& s);
  void sessionChanged();

  ServiceTable& table_;
  Connections& conns_;
  ManagerLog& log_;
  std::unique_ptr<SessionWatch> watch_;
  uint32_t lastSession_ = kNoSession;
  std::optional<uid_t> lastUser_;
  bool shuttingDown_ = false;
  TimePoint shutdownDeadline_{};
};

}  // namespace qm::platform::manager
