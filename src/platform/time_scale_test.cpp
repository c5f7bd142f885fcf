#include "platform/time_scale.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/folders.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// The scale shortens the system's own delays; the limits given to other processes keep a floor.
TEST(TimeScale, DelaysShrinkAndWaitsKeepTheirFloor) {
  setenv(kRootVariable, "/nonexistent-root", 1);
  setenv(kTimeScaleVariable, "0.05", 1);
  struct Case {
    std::chrono::nanoseconds given, delay, wait;
  } cases[] = {
      {2s, 100ms, 2s},     // shorter than the floor: a wait keeps all of it
      {5s, 250ms, 5s},     // the helper's deadline
      {30s, 1500ms, 5s},   // a service's start
      {200s, 10s, 10s},    // long enough that the scale leaves more than the floor
      {0ns, 1ms, 1ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scaled(c.given), c.delay) << c.given.count();
    EXPECT_EQ(ScaledWait(c.given), c.wait) << c.given.count();
  }
  // Without a root nothing is scaled.
  unsetenv(kRootVariable);
  EXPECT_EQ(Scaled(5s), 5s);
  EXPECT_EQ(ScaledWait(30s), 30s);
  unsetenv(kTimeScaleVariable);
}

}  // namespace
}  // namespace qm::platform
