// The HTTPS client: one exchange at a time on libcurl, bound to the caller's deadline
// (cancelling the context ends the transfer at once). Certificates and host names are always
// checked, against the system's trust store unless a request names its own. Redirects are never
// followed and signals are never used. The answer's body is handed over piece by piece as it
// arrives, so a large download is never held whole.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qm::platform {

struct HTTPRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", ...
  std::string url;             // http:// or https://
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // the whole exchange; zero: only the caller's deadline
  std::string trustStore;                // PEM file of the authorities to trust; empty: the system's
};

// Takes the answer as it arrives. `begin` runs once, when the status and headers are in, and
// says whether the body is wanted; `data` gets each piece of the body and says whether to go
// on. Stopping early is the caller's choice, not a failure. Either may be empty (read all).
struct HTTPReceiver {
  std::function<bool(long status)> begin;
  std::function<bool(std::span<const char> piece)> data;
  // The most one piece holds; the transfer reads in pieces of about this size.
  size_t pieceBytes = 64 * 1024;
};

struct HTTPOutcome {
  long status = 0;
  // Nil when the body was read to its end or the receiver stopped it; otherwise
  // ErrHTTPInterrupted or the context's own error.
  Error bodyErr;
};

// The failure of an exchange that got no answer (nothing to connect to, TLS refused, the
// connection closed before the status).
extern const Error ErrHTTPNoAnswer;  // "no answer"
// The failure of a body that broke off after the answer had begun.
extern const Error ErrHTTPInterrupted;  // "the answer broke off"

// The outcome once an answer has begun; otherwise the context's own error when it ended
// first, an error for a request that cannot be made (a malformed address), or ErrHTTPNoAnswer.
Result<HTTPOutcome> HTTPExchange(const Context& ctx, const HTTPRequest& req, const HTTPReceiver& receiver);

}  // namespace qm::platform
