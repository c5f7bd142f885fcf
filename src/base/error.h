// Errors are values. An Error is either nil (no error) or a message with an optional cause.
// Wrapping keeps the cause reachable, so callers can recognise a sentinel error or a typed
// payload through any number of wrappings (Is / As).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

struct ErrorNode;

class Error {
 public:
  Error() = default;  // nil

  // A new error with its own identity; compare sentinels with Is.
  static Error New(std::string message);

  // An error whose message is `message` and whose cause is `cause`: the cause stays
  // recognisable through Is and As.
  static Error Wrapped(std::string message, Error cause);

  // An error carrying a typed value that callers can recover with As<T>().
  template <class T>
  static Error WithValue(T value, std::string message, Error cause = {}) {
    return Make(std::move(message), std::move(cause), std::any(std::move(value)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool IsNil() const { return node_ == nullptr; }

  const std::string& Message() const;
  Error Cause() const;

  // True when this error or any error in its cause chain is `target` (identity, not text).
  bool Is(const Error& target) const;

  // The first value of type T in the cause chain, or null.
  template <class T>
  const T* As() const;

  // Same identity (the same error value, not merely the same text).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  static Error Make(std::string message, Error cause, std::any value);

  std::shared_ptr<const ErrorNode> node_;
};

struct ErrorNode {
  std::string message;
  Error cause;
  std::any value;
};

template <class T>
const T* Error::As() const {
  for (const ErrorNode* n = node_.get(); n; n = n->cause.node_.get()) {
    if (const T* v = std::any_cast<T>(&n->value)) return v;
  }
  return nullptr;
}

// "prefix: cause" with the cause kept recognisable.
Error Wrap(const Error& cause, std::string_view prefix);

// The failures of a wait whose deadline passed or that was cancelled.
extern const Error ErrDeadlineExceeded;  // "deadline exceeded"
extern const Error ErrCanceled;          // "canceled"

}  // namespace qm
