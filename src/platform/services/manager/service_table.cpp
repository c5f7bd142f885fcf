#include "platform/services/manager/service_table.h"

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
    (void)ReadString(*j, "name", &s.name);
    if (!wire::ValidName(s.name) || wire::Key(s.name) + ".json" != e.path().filename().string()) {
      log_("ignoring the record %s: its name does not match", e.path().string());
      continue;
    }
    s.config = wire::ConfigFrom(j->value("config", Json::object()));
    s.failure = wire::FailureActionsFrom(j->value("failure_actions", Json::object()));
    s.access = wire::RulesFrom(j->value("access", Json::array()));
    s.status.State = kServiceStopped;
    services_[wire::Key(s.name)] = std::move(s);
  }
}

Error ServiceTable::Save(const std::string& key) {
  const Service& s = services_.at(key);
  Json rec{{"name", s.name},
           {"config", wire::ToJson(s.config)},
           {"failure_actions", wire::ToJson(s.failure)},
           {"access", wire::ToJson(s.access)}};
  return WriteFileAtomic(wire::DatabaseDir() + "/" + key + ".json", DumpJSON(rec, 2) + "\n", 0644);
}

Service* ServiceTable::Of(Client& c, const Json& req, uint32_t need, Json* err) {
  auto h = c.handles.find(wire::U64(req, "handle"));
  if (h == c.handles.end()) {
    *err = wire::ErrorReply(kErrInvalidParameter, "the handle is invalid");
    return nullptr;
  }
  if ((h->second.second & need) != need) {
    *err = wire::ErrorReply(kErrAccessDenied);
    return nullptr;
  }
  auto it = services_.find(h->second.first);
  if (it == services_.end()) {
    *err = wire::ErrorReply(kErrServiceDoesNotExist);
    return nullptr;
  }
  if (it->second.deleted && need != kServiceQueryStatus && need != kServiceStop) {
    *err = wire::ErrorReply(kErrServiceMarkedForDelete);
    return nullptr;
  }
  return &it->second;
}

Json ServiceTable::Handle(Client& c, const std::string& op, const Json& req) {
  if (op == "open") {
    std::string name;
    (void)ReadString(req, "name", &name);
    return open(c, name, wire::U32(req, "access"));
  }
  if (op == "create") return create(c, req);
  if (op == "close") {
    c.handles.erase(wire::U64(req, "handle"));
    return OkReply();
  }

  Json err;
  if (op == "query_status") {
    Service* s = Of(c, req, kServiceQueryStatus, &err);
    if (!s) return err;
    return Json{{"status", wire::ToJson(s->status)}};
  }
  if (op == "query_config") {
    Service* s = Of(c, req, kServiceQueryConfig, &err);
    if (!s) return err;
    return Json{{"config", wire::ToJson(s->config)}};
  }
  if (op == "change_config") {
    Service* s = Of(c, req, kServiceChangeConfig, &err);
    if (!s) return err;
    return changeConfig(*s, req);
  }
  if (op == "set_security") {
    Service* s = Of(c, req, kWriteDac, &err);
    if (!s) return err;
    if (!req.contains("dacl") || !req["dacl"].is_array()) return wire::ErrorReply(kErrInvalidParameter);
    s->access = wire::RulesFrom(req["dacl"]);
    if (Error e = Save(wire::Key(s->name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
    log_("%s: access rights set by uid %d", s->name, c.uid);
    return OkReply();
  }
  if (op == "query_failure_actions") {
    Service* s = Of(c, req, kServiceQueryConfig, &err);
    if (!s) return err;
    return Json{{"failure_actions", wire::ToJson(s->failure)}};
  }
  if (op == "set_failure_actions") {
    Service* s = Of(c, req, kServiceChangeConfig, &err);
    if (!s) return err;
    FailureActions f = wire::FailureActionsFrom(req.value("failure_actions", Json::object()));
    for (const auto& a : f.Actions) {
      if (a.Type != kActionNone && a.Type != kActionRestart) return wire::ErrorReply(kErrInvalidParameter);
    }
    s->failure = f;
    if (Error e = Save(wire::Key(s->name))) return wire::ErrorReply(kErrInvalidParameter, e.Message());
    return OkReply();
  }
  if (op == "delete") {
    Service* s = Of(c, req, kDelete, &err);
    if (!s) return err;
    std::string key = wire::Key(s->name);
    s->deleted = true;
    s->restartAt.reset();
    ::unlink((wire::DatabaseDir() + "/" + key + ".json").c_str());
    log_("%s: deleted", s->name);
    // One that runs goes once its process has ended.
    if (!s->proc) services_.erase(key);
    return OkReply();
  }
  return wire::ErrorReply(kErrInvalidParameter, "unknown request");
}

Json ServiceTable::open(Client& c, const std::string& name, uint32_t access) {
  if (!wire::ValidName(name)) return wire::ErrorReply(kErrInvalidName);
  auto it = services_.find(wire::Key(name));
  if (it == services_.end()) return wire::ErrorReply(kErrServiceDoesNotExist);
  if (it->second.deleted) return wire::ErrorReply(kErrServiceMarkedForDelete);
  uint32_t granted = wire::Granted(it->second.access, c.uid);
  if ((access & ~granted) != 0) return wire::ErrorReply(kErrAccessDenied);
  if (c.handles.size() >= kMaxHandles) {
    return wire::ErrorReply(kErrNoSystemResources, "too many handles are open on this connection to the service manager");
  }
  uint64_t id = nextHandle_++;
  c.handles[id] = {it->first, access};
  return Json{{"handle", id}};
}

Json ServiceTable::create(Client& c, const Json& req) {
  if (!(c.managerAccess & kManagerCreateService)) return wire::ErrorReply(kErrAccessDenied);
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
  s.name = name;
  s.config = cfg;
  s.access = DefaultServiceAccess();
  s.status.State = kServiceStopped;
  services_[key] = std::move(s);
  if (Error e = Save(key)) {
    services_.erase(key);
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log_("%s: created by uid %d (%s)", name, c.uid, cfg.BinaryPath);
  return open(c, name, wire::U32(req, "access"));
}

Json ServiceTable::changeConfig(Service& s, const Json& req) {
  ServiceConfig cfg = s.config;
  const Json change = req.value("change", Json::object());
  if (!change.is_object()) return wire::ErrorReply(kErrInvalidParameter);
  if (change.contains("start_type")) cfg.StartType = wire::U32(change, "start_type", 0);
  for (auto [key, field] : {std::pair{"binary_path", &cfg.BinaryPath}, std::pair{"display_name", &cfg.DisplayName},
                            std::pair{"description", &cfg.Description}}) {
    if (change.contains(key) && ReadString(change, key, field)) return wire::ErrorReply(kErrInvalidParameter);
  }
  if (!validConfig(cfg)) return wire::ErrorReply(kErrInvalidParameter);
  ServiceConfig old = s.config;
  s.config = cfg;
  if (Error e = Save(wire::Key(s.name))) {
    s.config = old;
    return wire::ErrorReply(kErrInvalidParameter, e.Message());
  }
  log_("%s: configuration changed (%s)", s.name, cfg.BinaryPath);
  return OkReply();
}

}  // namespace qm::platform::manager
