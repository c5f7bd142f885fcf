#include "platform/services/manager/service_table.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/file_write.h"
#include "platform/services/service_wire.h"

namespace qm::platform::manager {

namespace {

// The configuration checks of a new service, which a change must pass too.
bool validConfig(const ServiceConfig& cfg) {
  auto argv = SplitCommandLine(cfg.BinaryPath);
  return cfg.Type == kServiceOwnProcess && cfg.StartType >= kStartAuto && cfg.StartType <= kStartDisabled &&
         !argv.empty() && !argv[0].empty() && argv[0][0] == '/';
}

}  // namespace

void ServiceTable::Load() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(wire::DatabaseDir(), ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    auto j = ParseJSON(text.str());
    if (!j.ok() || !j->is_object()) {
      log_("ignoring the damaged record %s", e.path().string());
      continue;
    }
    Service s;
    ServiceRecord& r = s.record;
    (void)ReadString(*j, "name", &r.name);
    if (!wire::ValidName(r.name) || wire::Key(r.name) + ".json" != e.path().filename().string()) {
      log_("ignoring the record %s: its name does not match", e.path().string());
      continue;
    }
    r.config = wire::ConfigFrom(j->value("config", Json::object()));
    r.failure = wire::FailureActionsFrom(j->value("failure_actions", Json::object()));
    r.access = wire::RulesFrom(j->value("access", Json::array()));
    s.run.status.State = kServiceStopped;
    services_[wire::Key(r.name)] = std::move(s);
  }
}

Error ServiceTable::save(const std::string& key) {
  const ServiceRecord& r = services_.at(key).record;
  Json rec{{"name", r.name},
           {"config", wire::ToJson(r.config)},
           {"failure_actions", wire::ToJson(r.failure)},
           {"access", wire::ToJson(r.access)}};
  return WriteFileAtomic(wire::DatabaseDir() + "/" + key + ".json", DumpJSON(rec, 2) + "\n", 0644);
}

Service* ServiceTable::Find(const std::string& key) {
  auto it = services_.find(key);
  return it == services_.end() ? nullptr : &it->second;
}

void ServiceTable::Drop(const std::string& key) { services_.erase(key); }

Service* ServiceTable::Of(Client& c, const Json& req, const wire::HandleNeed& need, Json* err) {
  auto h = c.handles.find(wire::U64(req, "handle"));
  if (h == c.handles.end()) {
    *err = wire::ErrorReply(kErrInvalidParameter, "the handle is invalid");
    return nullptr;
  }
  if ((h->second.second & need.rights) != need.rights) {
    *err = wire::ErrorReply(kErrAccessDenied);
    return nullptr;
  }
  auto it = services_.find(h->second.first);
  if (it == services_.end()) {
    *err = wire::ErrorReply(kErrServiceDoesNotExist);
    return nullptr;
  }
  if (it->second.deleted && !need.reachesDeleted) {
    *err = wire::ErrorReply(kErrServiceMarkedForDelete);
    return nullptr;
  }
  return &it->second;
}

Json ServiceTable::Open(Client& c, const Json& req) {
  std::string name;
  (void)ReadString(req, "name", &name);
  return open(c, name, wire::U32(req, "access"));
}

Json ServiceTable::Close(Client& c, const Json& req) {
  c.handles.erase(wire::U64(req, "handle"));
  return OkReply();
}

Json ServiceTable::QueryStatus(const Service& s) { return Json{{"status", wire::ToJson(s.run.status)}}; }

Json ServiceTable::QueryConfig(const Service& s) { return Json{{"config", wire::ToJson(s.record.config)}}; }

Json ServiceTable::SetSecurity(Client& c, Service& s, const Json& req) {
  if (!req.contains("dacl") || !req["dacl"].is_array()) return wire::ErrorReply(kErrInvalidParameter);
  s.record.access = wire::RulesFrom(req["dacl"]);
  if (Error e = save(wire::Key(s.record.name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
  log_("%s: access rights set by uid %d", s.record.name, c.uid);
  return OkReply();
}

Json ServiceTable::QueryFailureActions(const Service& s) {
  return Json{{"failure_actions", wire::ToJson(s.record.failure)}};
}

Json ServiceTable::SetFailureActions(Service& s, const Json& req) {
  FailureActions f = wire::FailureActionsFrom(req.value("failure_actions", Json::object()));
  for (const auto& a : f.Actions) {
    if (a.Type != kActionNone && a.Type != kActionRestart) return wire::ErrorReply(kErrInvalidParameter);
  }
  s.record.failure = f;
  if (Error e = save(wire::Key(s.record.name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
  return OkReply();
}

Json ServiceTable::Delete(Service& s) {
  std::string key = wire::Key(s.record.name);
  s.deleted = true;
  s.run.restartAt.reset();
  ::unlink((wire::DatabaseDir() + "/" + key + ".json").c_str());
  log_("%s: deleted", s.record.name);
  // One that runs goes once its process has ended.
  if (!s.run.proc) services_.erase(key);
  return OkReply();
}

Json ServiceTable::open(Client& c, const std::string& name, uint32_t access) {
  if (!wire::ValidName(name)) return wire::ErrorReply(kErrInvalidName);
  auto it = services_.find(wire::Key(name));
  if (it == services_.end()) return wire::ErrorReply(kErrServiceDoesNotExist);
  if (it->second.deleted) return wire::ErrorReply(kErrServiceMarkedForDelete);
  uint32_t granted = wire::Granted(it->second.record.access, c.uid);
  if ((access & ~granted) != 0) return wire::ErrorReply(kErrAccessDenied);
  if (c.handles.size() >= kMaxHandles) {
    return wire::ErrorReply(kErrNoSystemResources, "too many handles are open on this connection to the service manager");
  }
  uint64_t id = nextHandle_++;
  c.handles[id] = {it->first, access};
  return Json{{"handle", id}};
}

Json ServiceTable::Create(Client& c, const Json& req) {
  std::string name;
  (void)ReadString(req, "name", &name);
  if (!wire::ValidName(name)) return wire::ErrorReply(kErrInvalidName);
  std::string key = wire::Key(name);
  if (auto it = services_.find(key); it != services_.end()) {
    return wire::ErrorReply(it->second.deleted ? kErrServiceMarkedForDelete : kErrServiceExists);
  }
  ServiceConfig cfg = wire::ConfigFrom(req.value("config", Json::object()));
  if (cfg.Account.empty()) cfg.Account = "LocalSystem";
  if (cfg.Account != "LocalSystem") return wire::ErrorReply(kErrInvalidServiceAccount);
  if (!validConfig(cfg)) return wire::ErrorReply(kErrInvalidParameter);
  Service s;
  s.record.name = name;
  s.record.config = cfg;
  s.record.access = DefaultServiceAccess();
  s.run.status.State = kServiceStopped;
  services_[key] = std::move(s);
  if (Error e = save(key)) {
    services_.erase(key);
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log_("%s: created by uid %d (%s)", name, c.uid, cfg.BinaryPath);
  return open(c, name, wire::U32(req, "access"));
}

Json ServiceTable::ChangeConfig(Service& s, const Json& req) {
  ServiceConfig cfg = s.record.config;
  const Json change = req.value("change", Json::object());
  if (!change.is_object()) return wire::ErrorReply(kErrInvalidParameter);
  if (change.contains("start_type")) cfg.StartType = wire::U32(change, "start_type", 0);
  for (auto [key, field] : {std::pair{"binary_path", &cfg.BinaryPath}, std::pair{"display_name", &cfg.DisplayName},
                            std::pair{"description", &cfg.Description}}) {
    if (change.contains(key) && ReadString(change, key, field)) return wire::ErrorReply(kErrInvalidParameter);
  }
  if (!validConfig(cfg)) return wire::ErrorReply(kErrInvalidParameter);
  ServiceConfig old = s.record.config;
  s.record.config = cfg;
  if (Error e = save(wire::Key(s.record.name))) {
    s.record.config = old;
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log_("%s: configuration changed (%s)", s.record.name, cfg.BinaryPath);
  return OkReply();
}

}  // namespace qm::platform::manager
