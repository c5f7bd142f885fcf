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

// For a limit on how long another process or peer may take (a helper's deadline, a service's
// start, an idle connection): `d` times the factor, but never below the smaller of `d` and
// kWaitFloor. The scale shortens the system's own delays; a loaded machine must not turn a
// slow helper into a failed one.
inline constexpr std::chrono::seconds kWaitFloor{5};
std::chrono::nanoseconds ScaledWait(std::chrono::nanoseconds d);

}  // namespace qm::platform
