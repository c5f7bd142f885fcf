// The service manager's table of services and its database: one world-readable record per
// service under var/lib/service-manager, written by the manager alone, and the requests that
// read or change a service's record through a handle whose rights they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/wait.h"
#include "platform/process.h"
#include "platform/services/manager/connections.h"
#include "platform/services/manager/log.h"
#include "platform/services/service_wire.h"
#include "platform/services/services.h"

namespace qm::platform::manager {

// What the database keeps of a service: the contents of its record file.
struct ServiceRecord {
  std::string name;
  ServiceConfig config;
  FailureActions failure;
  std::vector<AccessRule> access;
};

// What the supervisor keeps of a service's process: its status, the process and its channel
// while it runs, the starts waiting for it and its failures.
struct ServiceProcess {
  ServiceStatus status;
  std::unique_ptr<Process> proc;
  int channel = -1;
  bool hello = false;            // the process said it is this service
  bool reportedStopped = false;  // it said it stopped: its end is no crash
  std::vector<std::string> args;
  std::vector<int> startWaiters;
  TimePoint startDeadline{};
  // A start asked for once the service had said it stopped but before its process ended: it
  // runs when that process is gone.
  std::optional<std::vector<std::string>> startAgain;
  int failures = 0;
  TimePoint lastFailure{};
  std::optional<TimePoint> restartAt;
};

struct Service {
  ServiceRecord record;
  // Marked for deletion: its record file is gone, and it goes once its process has ended.
  bool deleted = false;
  ServiceProcess run;
};

class ServiceTable {
 public:
  explicit ServiceTable(ManagerLog& log) : log_(log) {}
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // Reads the database; a damaged record, or one whose name does not match its file, is
  // logged and left out.
  void Load();

  // The services are known by key, the lower-case form of the name.
  size_t Size() const { return services_.size(); }
  Service* Find(const std::string& key);
  // Calls `f(key, service)` for each service in the order of their keys; `f` adds and drops
  // none.
  template <class F>
  void ForEach(F&& f) {
    for (auto& [key, s] : services_) f(key, s);
  }
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [key, s] : services_) f(key, s);
  }
  // Lets go of a service marked for deletion once its process has ended.
  void Drop(const std::string& key);

  // The service that the request's handle names, when the handle has the rights of `need`
  // and the service is there to reach; else null with the error reply in `*err`.
  Service* Of(Client& c, const Json& req, const wire::HandleNeed& need, Json* err);

  // The requests on the table, each once the manager has let it through its gate: the
  // handles' "open", "create" and "close", and on a handle's service the queries, the
  // changes of its record and "delete".
  Json Open(Client& c, const Json& req);
  Json Create(Client& c, const Json& req);
  Json Close(Client& c, const Json& req);
  Json QueryStatus(const Service& s);
  Json QueryConfig(const Service& s);
  Json ChangeConfig(Service& s, const Json& req);
  Json SetSecurity(Client& c, Service& s, const Json& req);
  Json QueryFailureActions(const Service& s);
  Json SetFailureActions(Service& s, const Json& req);
  Json Delete(Service& s);

 private:
  // Writes the record of the service `key` in one step.
  Error save(const std::string& key);
  Json open(Client& c, const std::string& name, uint32_t access);

  ManagerLog& log_;
  std::map<std::string, Service> services_;
  uint64_t nextHandle_ = 1;
};

}  // namespace qm::platform::manager
