// One knob for tests: the delays that the system's own timers would impose (the service
// supervisor's tick, the service manager's recovery delays, helper deadlines) can be shortened
// by a factor, so tests of them take a fraction of the real time. It is honoured only below a
// redirecting root (QUILLOMAR_ROOT), so it never changes the real system.
#pragma once

#include <chrono>

namespace qm::platform {

inline constexpr const char* kTimeScaleVariable = "QUILLOMAR_TIME_SCALE";

// The factor (0 < f <= 1) from QUILLOMAR_TIME_SCALE under a redirecting root; 1 otherwise or
// when the value is not a number in that range.
double TimeScale();

// `d` times the factor, at least one millisecond.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d);

}  // namespace qm::platform
