// The client of the account service (HTTPS with JSON bodies): signing in and out, checking a
// session, relay servers, and reading, writing and waiting for the encrypted address book.
// One request helper does the HTTP work; a Client keeps no state between requests and may be
// used by several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/answers.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace qm::account {

// How requests travel.
struct HTTPClient {
  // Overall limit of one request; zero means none (only the caller's deadline bounds it).
  std::chrono::milliseconds Timeout{0};
};

// The client used when a Client names none: 15 seconds per request, the system's trust store.
inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};

// The service's Error in `err` or its causes, or null.
const Error* ServiceError(const qm::Error& err);
// 401: the session token is no longer valid.
bool SignedOut(const qm::Error& err);
// 404 or 405: the service does not offer the operation.
bool Unsupported(const qm::Error& err);
// The code "vault_changed": the address book changed since the version a write was based on.
bool VaultChanged(const qm::Error& err);

class Client {
 public:
  std::string BaseURL;    // trailing "/" are ignored
  std::string UserAgent;  // sent when not empty
  std::optional<HTTPClient> HTTP;
  // PEM file of the certificate authorities to trust instead of the system's (tests).
  // Certificates and host names are always checked.
  std::string TrustStore;

  Result<SignedIn> SignIn(const Context& ctx, const std::string& email, const std::string& password) const;
  qm::Error SignOut(const Context& ctx, const std::string& token) const;
  // Who is signed in; serves to check that the token is still valid.
  Result<std::string> Me(const Context& ctx, const std::string& token) const;
  Result<RelayAccess> Relay(const Context& ctx, const std::string& token) const;
  Result<VaultRecord> Vault(const Context& ctx, const std::string& token) const;
  // Writes `data` based on `version`; gives the new version.
  Result<int64_t> PutVault(const Context& ctx, const std::string& token, int64_t version, const Bytes& data) const;
  // A long poll: the current version once it differs from `version` or the service ends the
  // wait. Without HTTP only the caller's deadline bounds it.
  Result<int64_t> WaitVault(const Context& ctx, const std::string& token, int64_t version) const;
};

// The request helper's own text (those of an answer are in answers.h): a token that holds
// control characters is never sent (nor taken from a sign-in answer).
extern const qm::Error ErrUnsafeToken;

}  // namespace qm::account
