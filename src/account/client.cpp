#include "account/client.h"

#include "account/transport.h"
#include "account/wire.h"
#include "base/format.h"

namespace qm::account {

const qm::Error ErrNotAnswering = qm::Error::New(
    "the Quillomar account service is not answering \xE2\x80\x94 check your internet connection");
const qm::Error ErrNotUnderstood =
    qm::Error::New("the Quillomar account service sent an answer this version does not understand");

const qm::Error ErrUnsafeToken =
    qm::Error::New("account: the stored session token holds control characters \xE2\x80\x94 sign in again");

const Error* ServiceError(const qm::Error& err) { return err.As<Error>(); }

bool SignedOut(const qm::Error& err) {
  const Error* e = ServiceError(err);
  return e && e->Status == 401;
}

bool Unsupported(const qm::Error& err) {
  const Error* e = ServiceError(err);
  return e && (e->Status == 404 || e->Status == 405);
}

bool VaultChanged(const qm::Error& err) {
  const Error* e = ServiceError(err);
  return e && e->Code == "vault_changed";
}

namespace {

enum class Limit { Default, LongPoll };

// The request helper: builds the address and headers, sends with the client's HTTP settings,
// and turns what comes back into the answer's JSON (null for an empty body; not read at all
// without a target) or an error.
qm::Error send(const Client& c, const Context& ctx, const char* method, const std::string& path,
               const std::string& token, std::optional<std::string> body, Json* answer,
               Limit limit = Limit::Default) {
  // A value with a line break would end its header and add others.
  if (!headerSafe(token)) return ErrUnsafeToken;
  if (!headerSafe(c.UserAgent)) return qm::Error::New("account: the user agent holds control characters");
  HTTPRequest req;
  req.method = method;
  std::string base = c.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + path;
  if (body) req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  if (!c.UserAgent.empty()) req.headers.push_back("User-Agent: " + c.UserAgent);
  req.body = std::move(body);
  req.trustStore = c.TrustStore;
  if (c.HTTP) {
    req.timeout = c.HTTP->Timeout;
  } else {
    req.timeout = limit == Limit::LongPoll ? std::chrono::milliseconds(0) : kDefaultTimeout;
  }

  auto sent = exchange(ctx, req);
  if (!sent.ok()) return sent.error();
  const HTTPAnswer& a = *sent;
  if (a.status < 400) {
    if (!answer) return {};
    std::optional<Json> j = parseAnswer(a.body);
    if (!j) return ErrNotUnderstood;
    *answer = std::move(*j);
    return {};
  }
  Error e;
  e.Status = static_cast<int>(a.status);
  if (std::optional<Json> j = parseAnswer(a.body)) decodeError(*j, &e.Code, &e.Message);
  if (e.Message.empty()) e.Message = Format("the Quillomar account service answered with an error (%d)", e.Status);
  std::string text = e.Message;
  return qm::Error::WithValue(std::move(e), std::move(text));
}

}  // namespace

Result<SignedIn> Client::SignIn(const Context& ctx, const std::string& email, const std::string& password) const {
  QM_ASSIGN_OR_RETURN(std::string body, encodeSignIn(email, password));
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "POST", "/v1/login", "", std::move(body), &j));
  QM_ASSIGN_OR_RETURN(SignedIn s, decodeSignIn(j));
  if (s.Token.empty()) return ErrNotUnderstood;
  return s;
}

qm::Error Client::SignOut(const Context& ctx, const std::string& token) const {
  return send(*this, ctx, "POST", "/v1/logout", token, std::nullopt, nullptr);
}

Result<std::string> Client::Me(const Context& ctx, const std::string& token) const {
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "GET", "/v1/me", token, std::nullopt, &j));
  return decodeMe(j);
}

Result<RelayAccess> Client::Relay(const Context& ctx, const std::string& token) const {
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "GET", "/v1/relay", token, std::nullopt, &j));
  return decodeRelay(j);
}

Result<VaultRecord> Client::Vault(const Context& ctx, const std::string& token) const {
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "GET", "/v1/vault", token, std::nullopt, &j));
  return decodeVault(j);
}

Result<int64_t> Client::PutVault(const Context& ctx, const std::string& token, int64_t version,
                                 const Bytes& data) const {
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "PUT", "/v1/vault", token, encodeVault(version, data), &j));
  return decodeVersion(j);
}

Result<int64_t> Client::WaitVault(const Context& ctx, const std::string& token, int64_t version) const {
  Json j;
  QM_RETURN_IF_ERROR(send(*this, ctx, "GET", Format("/v1/vault/wait?version=%d", version), token, std::nullopt, &j,
                          Limit::LongPoll));
  return decodeVersion(j);
}

}  // namespace qm::account
