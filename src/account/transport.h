// One HTTP exchange through the platform's HTTPS client, bound to the caller's deadline:
// cancelling the context ends the transfer at once. Redirects are never followed (the bearer
// token stays with the service), and at most kMaxAnswer bytes of the answer are read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qm::account {

struct HTTPRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{0};  // zero: none
  std::string trustStore;                // empty: the system's
};

struct HTTPAnswer {
  long status = 0;
  std::string body;  // cut at kMaxAnswer
};

// The answer; ErrNotAnswering when the exchange failed, or the context's own error when the
// caller's deadline passed or it was cancelled first.
Result<HTTPAnswer> exchange(const Context& ctx, const HTTPRequest& req);

}  // namespace qm::account
