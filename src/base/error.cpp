#include "base/error.h"

namespace qm {

const Error ErrDeadlineExceeded = Error::New("deadline exceeded");
const Error ErrCanceled = Error::New("canceled");

Error Error::Make(std::string message, Error cause, std::any value) {
  Error e;
  e.node_ = std::make_shared<const ErrorNode>(ErrorNode{std::move(message), std::move(cause), std::move(value)});
  return e;
}

Error Error::New(std::string message) { return Make(std::move(message), Error(), {}); }

Error Error::Wrapped(std::string message, Error cause) { return Make(std::move(message), std::move(cause), {}); }

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return node_ == nullptr;
  for (const ErrorNode* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return cause;
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error::Wrapped(std::move(msg), cause);
}

}  // namespace qm
