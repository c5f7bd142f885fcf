// The service manager's table of services and its database: one world-readable record per
// service under var/lib/service-manager, written by the manager alone, and the requests that
// read or change a service's record through a handle whose rights they need.
#pragma once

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
#include "platform/services/services.h"

namespace qm::platform::manager {

// A service: its record, and what the supervisor keeps of its process while it runs.
struct Service {
  std::string name;
  ServiceConfig config;
  FailureActions failure;
  std::vector<AccessRule> access;
  bool deleted = false;

  ServiceStatus status;
  std::unique_ptr<Process> proc;
  int channel = -1;
  bool hello = false;
  bool reportedStopped = false;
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

class ServiceTable {
 public:
  explicit ServiceTable(ManagerLog& log) : log_(log) {}
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // Reads the database; a damaged record, or one whose name does not match its file, is
  // logged and left out.
  void Load();
  // Writes the record of the service `key` in one step.
  Error Save(const std::string& key);

  // By key, the lower-case form of the name.
  std::map<std::string, Service>& Services() { return services_; }
  // The service that the request's handle names, when the handle has the rights `need`; else
  // null with the error reply in `*err`.
  Service* Of(Client& c, const Json& req, uint32_t need, Json* err);

  // The requests on the table: "open", "create" and "close" of handles, the queries, the
  // changes of a record and "delete"; anything else is an unknown request.
  Json Handle(Client& c, const std::string& op, const Json& req);

 private:
  Json open(Client& c, const std::string& name, uint32_t access);
  Json create(Client& c, const Json& req);
  Json changeConfig(Service& s, const Json& req);

  ManagerLog& log_;
  std::map<std::string, Service> services_;
  uint64_t nextHandle_ = 1;
};

}  // namespace qm::platform::manager
