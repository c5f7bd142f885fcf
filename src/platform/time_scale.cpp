#include "platform/time_scale.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/buildinfo.h"
#include "platform/folders.h"

namespace qm::platform {

double TimeScale() {
  if constexpr (!build::kTestHooks) return 1;
  if (Root().empty()) return 1;
  const char* v = std::getenv(kTimeScaleVariable);
  if (!v || !*v) return 1;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  if (*end != '\0' || !(f > 0) || f > 1) return 1;
  return f;
}

std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) {
  auto s = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * TimeScale()));
  return std::max<std::chrono::nanoseconds>(s, std::chrono::milliseconds(1));
}

std::chrono::nanoseconds ScaledWait(std::chrono::nanoseconds d) {
  return std::max(Scaled(d), std::min<std::chrono::nanoseconds>(d, kWaitFloor));
}

}  // namespace qm::platform
