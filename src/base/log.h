// Logf: the printf-style log function every logging component is handed. An empty one
// discards its lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace qm {

class Logf {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(std::string_view fmt, const A&... args) const {
    if (sink_) sink_(Format(fmt, args...));
  }

  explicit operator bool() const { return static_cast<bool>(sink_); }
  const Sink& sink() const { return sink_; }

 private:
  Sink sink_;
};

}  // namespace qm
