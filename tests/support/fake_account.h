// Test support: an account service of the test's own on a free loopback port, over plain HTTP
// or HTTPS with a certificate from a CA made for it. It keeps users, sessions and one address
// book per user (versions, "vault_changed" on a lost race, a long poll that a write wakes),
// answers /v1/relay with what the test sets, records every request, and has knobs for faults:
// a forced status or body per path, delays, and ended sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct FakeAccountOptions {
  bool tls = false;
  // How long a long poll waits for a change before it answers with the version it was given.
  std::chrono::milliseconds waitHold{20000};
};

class FakeAccount {
 public:
  // What a request to one method and path (without the query) gets instead of its answer.
  struct Fault {
    int status = 0;  // 0: the normal answer, after the delay
    std::string body;
    std::string contentType = "application/json";
    std::map<std::string, std::string> headers;
    std::chrono::milliseconds delay{0};
    int times = -1;  // how many requests it applies to; -1: every one
  };
  struct Seen {
    std::string method;
    std::string path;  // without the query
    std::string query;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit FakeAccount(FakeAccountOptions opts = {});
  ~FakeAccount();
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  bool ok() const;
  int port() const;
  // "http://127.0.0.1:P" or "https://127.0.0.1:P".
  std::string URL() const;
  // The CA certificate to trust for the HTTPS service; empty for plain HTTP.
  std::string CAFile() const;

  // Users sign in with an e-mail address in any case and surrounding blanks; the service
  // answers with the address as added, in lower case.
  void AddUser(const std::string& email, const std::string& password);
  // A new password; with `endSessions` the user's tokens stop working (401).
  void SetPassword(const std::string& email, const std::string& password, bool endSessions);
  void EndSessions(const std::string& email);

  // The body of every /v1/relay answer.
  void SetRelay(const std::string& json);

  void SetFault(const std::string& method, const std::string& path, Fault f);
  void ClearFaults();

  int64_t VaultVersion(const std::string& email) const;
  std::string VaultData(const std::string& email) const;  // the raw blob
  // Stores a blob as another computer would (a new version; waiting polls wake).
  void SetVault(const std::string& email, const std::string& blob);

  std::vector<Seen> Requests() const;
  int Count(const std::string& method, const std::string& path) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
