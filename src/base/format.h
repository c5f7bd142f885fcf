// Printf-style formatting with the verbs our messages and log lines use:
//   %s text, %d decimal, %v plain value (an error's message, true/false, a list as [a b]),
//   %q quoted text, %w like %v but Errorf keeps the error as the cause, %x / %#x hexadecimal,
//   %f / %.Nf fixed-point, %% a percent sign. Width and the '-' and '0' flags are honoured.
// A verb whose argument is missing or of the wrong kind renders as "%!v(...)" instead of failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qm {

using Duration = std::chrono::nanoseconds;

class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Err, Dur, List };

  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), int_(b) {}  // NOLINT
  FmtArg(double d) : kind_(Kind::Float), float_(d) {}  // NOLINT
  FmtArg(float d) : kind_(Kind::Float), float_(d) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I i) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      int_ = static_cast<int64_t>(i);
    } else {
      kind_ = Kind::Uint;
      uint_ = static_cast<uint64_t>(i);
    }
  }
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}  // NOLINT
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::Dur), int_(std::chrono::duration_cast<Duration>(d).count()) {}
  FmtArg(const std::vector<std::string>& l) : kind_(Kind::List), list_(&l) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  const Error& error() const { return *err_; }
  const std::vector<std::string>& list() const { return *list_; }

 private:
  Kind kind_ = Kind::Text;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Formats `fmt` with `args`. When `wrapped` is given, it receives the argument of the first %w.
std::string FormatArgs(std::string_view fmt, const FmtArg* args, size_t count, Error* wrapped = nullptr);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatArgs(fmt, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return FormatArgs(fmt, list, sizeof...(A));
  }
}

// A new error from a format; the argument of %w stays recognisable as its cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  Error cause;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = FormatArgs(fmt, nullptr, 0, &cause);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    msg = FormatArgs(fmt, list, sizeof...(A), &cause);
  }
  return cause ? Error::Wrapped(std::move(msg), cause) : Error::New(std::move(msg));
}

// Text in double quotes with quotes, backslashes and non-printable characters escaped.
std::string Quote(std::string_view s);

// `s` without the white space (blanks, tabs, line breaks) around it.
std::string TrimSpace(std::string_view s);

// A duration as a number with its unit: "0s", "850ns", "1.5µs", "23ms", "1.204s", "2m30s", "1h0m0s".
std::string FormatDuration(Duration d);

// Parses a duration with unit suffixes ("300ms", "1.5h", "2h45m", "-1s"); units ns, us, µs, ms, s, m, h.
bool ParseDuration(std::string_view text, Duration* out);

}  // namespace qm
