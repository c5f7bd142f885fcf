#include "support/fake_account.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/httplib_site.h"

namespace qm::test {

namespace {

using Json = nlohmann::json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string normalEmail(const std::string& email) {
  size_t a = email.find_first_not_of(" \t\r\n"), b = email.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : lower(email.substr(a, b - a + 1));
}

std::string errorBody(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

// The one place the fake reads JSON.
Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace

struct FakeAccount::Impl {
  struct User {
    std::string password;
    int64_t version = 0;
    std::string data;
  };

  FakeAccountOptions opts;
  std::unique_ptr<HttplibSite> http;
  bool ok = false;

  mutable std::mutex m;
  std::condition_variable changed;  // a write, or stopping
  bool stopping = false;
  std::map<std::string, User> users;
  std::map<std::string, std::string> sessions;  // token to e-mail
  std::string relay = R"({"ice_servers":[]})";
  std::map<std::string, Fault> faults;  // "METHOD path"
  std::vector<Seen> seen;

  // Sleeps unless the service stops first.
  void pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(m);
    changed.wait_for(lk, d, [&] { return stopping; });
  }

  // The signed-in user of a request, or empty after answering 401.
  std::string authorised(const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    std::lock_guard<std::mutex> lk(m);
    if (auth.rfind("Bearer ", 0) == 0) {
      auto it = sessions.find(auth.substr(7));
      if (it != sessions.end()) return it->second;
    }
    res.status = 401;
    res.set_content(errorBody("unauthorized", "your session has ended; sign in again"), "application/json");
    return "";
  }

  using Route = void (Impl::*)(const httplib::Request&, httplib::Response&);

  // Records the request, then answers as a fault says or with the route.
  void serve(Route route, const httplib::Request& req, httplib::Response& res) {
    Fault f;
    bool faulty = false;
    {
      std::lock_guard<std::mutex> lk(m);
      Seen s{req.method, req.path, "", req.body, {}};
      for (const auto& [k, v] : req.params) s.query += (s.query.empty() ? "" : "&") + k + "=" + v;
      for (const auto& [k, v] : req.headers) s.headers[lower(k)] = v;
      seen.push_back(std::move(s));
      auto it = faults.find(req.method + " " + req.path);
      if (it != faults.end() && it->second.times != 0) {
        f = it->second;
        faulty = true;
        if (it->second.times > 0) --it->second.times;
      }
    }
    if (faulty && f.delay.count() > 0) pause(f.delay);
    if (!faulty || f.status == 0) {
      (this->*route)(req, res);
      return;
    }
    res.status = f.status;
    for (const auto& [k, v] : f.headers) res.set_header(k, v);
    if (!f.body.empty()) res.set_content(f.body, f.contentType);
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    Json j = parse(req.body);
    std::string email, password;
    if (j.is_object() && j.value("email", Json()).is_string() && j.value("password", Json()).is_string()) {
      email = normalEmail(j["email"].get<std::string>());
      password = j["password"].get<std::string>();
    }
    std::lock_guard<std::mutex> lk(m);
    auto it = users.find(email);
    if (it == users.end() || it->second.password != password) {
      res.status = 401;
      res.set_content(errorBody("invalid_credentials", "the e-mail address or the password is wrong"),
                      "application/json");
      return;
    }
    uint8_t raw[16];
    randombytes_buf(raw, sizeof raw);
    std::string token;
    for (uint8_t b : raw) token += "0123456789abcdef"[b >> 4], token += "0123456789abcdef"[b & 15];
    sessions[token] = email;
    res.set_content(Json{{"token", token}, {"user", {{"email", email}}}}.dump(), "application/json");
  }

  void logout(const httplib::Request& req, httplib::Response& res) {
    if (authorised(req, res).empty()) return;
    std::lock_guard<std::mutex> lk(m);
    sessions.erase(req.get_header_value("Authorization").substr(7));
    res.status = 204;
  }

  void me(const httplib::Request& req, httplib::Response& res) {
    std::string email = authorised(req, res);
    if (email.empty()) return;
    res.set_content(Json{{"user", {{"email", email}}}}.dump(), "application/json");
  }

  void relayAnswer(const httplib::Request& req, httplib::Response& res) {
    if (authorised(req, res).empty()) return;
    std::lock_guard<std::mutex> lk(m);
    res.set_content(relay, "application/json");
  }

  static std::string record(const User& u) {
    Json j{{"version", u.version}};
    if (u.version != 0) {
      std::string b64(sodium_base64_encoded_len(u.data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
      sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const uint8_t*>(u.data.data()), u.data.size(),
                        sodium_base64_VARIANT_ORIGINAL);
      b64.pop_back();  // the terminating zero
      j["data"] = b64;
    }
    return j.dump();
  }

  void getVault(const httplib::Request& req, httplib::Response& res) {
    std::string email = authorised(req, res);
    if (email.empty()) return;
    std::lock_guard<std::mutex> lk(m);
    res.set_content(record(users[email]), "application/json");
  }

  void putVault(const httplib::Request& req, httplib::Response& res) {
    std::string email = authorised(req, res);
    if (email.empty()) return;
    Json j = parse(req.body);
    std::string data;
    bool good = j.is_object() && j.value("version", Json()).is_number_integer() && j.value("data", Json()).is_string();
    if (good) {
      std::string b64 = j["data"].get<std::string>();
      data.resize(b64.size());
      size_t len = 0;
      good = sodium_base642bin(reinterpret_cast<uint8_t*>(data.data()), data.size(), b64.data(), b64.size(), nullptr,
                               &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
      data.resize(len);
    }
    if (!good) {
      res.status = 400;
      res.set_content(errorBody("bad_request", "the address book record is malformed"), "application/json");
      return;
    }
    std::lock_guard<std::mutex> lk(m);
    User& u = users[email];
    if (j["version"].get<int64_t>() != u.version) {
      res.status = 409;
      res.set_content(errorBody("vault_changed", "the saved computers changed on another computer"),
                      "application/json");
      return;
    }
    u.data = std::move(data);
    ++u.version;
    changed.notify_all();
    res.set_content(Json{{"version", u.version}}.dump(), "application/json");
  }

  void waitVault(const httplib::Request& req, httplib::Response& res) {
    std::string email = authorised(req, res);
    if (email.empty()) return;
    int64_t given = 0;
    try {
      given = std::stoll(req.get_param_value("version"));
    } catch (...) {
      res.status = 400;
      return;
    }
    std::unique_lock<std::mutex> lk(m);
    changed.wait_for(lk, opts.waitHold, [&] { return stopping || users[email].version != given; });
    res.set_content(Json{{"version", users[email].version}}.dump(), "application/json");
  }
};

FakeAccount::FakeAccount(FakeAccountOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.opts = opts;
  // Long polls hold a thread each while they wait.
  d.http = std::make_unique<HttplibSite>(opts.tls, "account", 48);
  if (sodium_init() < 0 || !d.http->server()) return;
  auto route = [&d](Impl::Route r) {
    return [&d, r](const httplib::Request& q, httplib::Response& s) { d.serve(r, q, s); };
  };
  httplib::Server& srv = *d.http->server();
  srv.Post("/v1/login", route(&Impl::login));
  srv.Post("/v1/logout", route(&Impl::logout));
  srv.Get("/v1/me", route(&Impl::me));
  srv.Get("/v1/relay", route(&Impl::relayAnswer));
  srv.Get("/v1/vault", route(&Impl::getVault));
  srv.Put("/v1/vault", route(&Impl::putVault));
  srv.Get("/v1/vault/wait", route(&Impl::waitVault));
  d.ok = d.http->Start();
}

FakeAccount::~FakeAccount() {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lk(d.m);
    d.stopping = true;
  }
  d.changed.notify_all();
  d.http->Stop();
}

bool FakeAccount::ok() const { return impl_->ok; }
int FakeAccount::port() const { return impl_->http->port(); }
std::string FakeAccount::URL() const { return impl_->http->URL(); }
std::string FakeAccount::CAFile() const { return impl_->http->CAFile(); }

void FakeAccount::AddUser(const std::string& email, const std::string& password) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->users[normalEmail(email)].password = password;
}

void FakeAccount::SetPassword(const std::string& email, const std::string& password, bool endSessions) {
  {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->users[normalEmail(email)].password = password;
  }
  if (endSessions) EndSessions(email);
}

void FakeAccount::EndSessions(const std::string& email) {
  std::lock_guard<std::mutex> lk(impl_->m);
  std::erase_if(impl_->sessions, [&](const auto& s) { return s.second == normalEmail(email); });
}

void FakeAccount::SetRelay(const std::string& json) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->relay = json;
}

void FakeAccount::SetFault(const std::string& method, const std::string& path, Fault f) {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->faults[method + " " + path] = std::move(f);
}

void FakeAccount::ClearFaults() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->faults.clear();
}

int64_t FakeAccount::VaultVersion(const std::string& email) const {
  std::lock_guard<std::mutex> lk(impl_->m);
  auto it = impl_->users.find(normalEmail(email));
  return it == impl_->users.end() ? 0 : it->second.version;
}

std::string FakeAccount::VaultData(const std::string& email) const {
  std::lock_guard<std::mutex> lk(impl_->m);
  auto it = impl_->users.find(normalEmail(email));
  return it == impl_->users.end() ? "" : it->second.data;
}

void FakeAccount::SetVault(const std::string& email, const std::string& blob) {
  std::lock_guard<std::mutex> lk(impl_->m);
  auto& u = impl_->users[normalEmail(email)];
  u.data = blob;
  ++u.version;
  impl_->changed.notify_all();
}

std::vector<FakeAccount::Seen> FakeAccount::Requests() const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return impl_->seen;
}

int FakeAccount::Count(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lk(impl_->m);
  return static_cast<int>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                        [&](const Seen& s) { return s.method == method && s.path == path; }));
}

void FakeAccount::ClearRequests() {
  std::lock_guard<std::mutex> lk(impl_->m);
  impl_->seen.clear();
}

}  // namespace qm::test
