// The service manager's log: one stamped line per event, in var/log/service-manager.log.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/format.h"

namespace qm::platform::manager {

class ManagerLog {
 public:
  ManagerLog() = default;
  ~ManagerLog();
  ManagerLog(const ManagerLog&) = delete;
  ManagerLog& operator=(const ManagerLog&) = delete;

  // Appends to `path` from now on; until then (and when it cannot be opened) lines are dropped.
  void Open(const std::string& path);

  template <class... A>
  void operator()(std::string_view fmt, const A&... a) {
    if (f_) write(Format(fmt, a...));
  }

 private:
  void write(const std::string& text);
  std::FILE* f_ = nullptr;
};

}  // namespace qm::platform::manager
