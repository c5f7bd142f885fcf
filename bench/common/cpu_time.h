// The CPU time another process has used so far, as /proc tells it: fairer than wall-clock time
// on a loaded machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace qm::bench {

// User and system CPU seconds of the process `pid`; -1 when they cannot be read.
inline double CPUSeconds(pid_t pid) {
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // After the name in parentheses (which may hold blanks) the state is field 3, utime 14 and
  // stime 15 (proc(5) counts from 1).
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; f.size() < 13 && in >> x;) f.push_back(x);
  if (f.size() < 13) return -1;
  return double(std::stoll(f[11]) + std::stoll(f[12])) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace qm::bench
