#include "platform/services/manager/log.h"

#include <ctime>

namespace qm::platform::manager {

ManagerLog::~ManagerLog() {
  if (f_) std::fclose(f_);
}

void ManagerLog::Open(const std::string& path) { f_ = std::fopen(path.c_str(), "ae"); }

void ManagerLog::write(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &t);
  std::string line = stamp + text + "\n";
  std::fputs(line.c_str(), f_);
  std::fflush(f_);
}

}  // namespace qm::platform::manager
