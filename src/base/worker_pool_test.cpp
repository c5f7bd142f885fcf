#include "base/worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

namespace qm {
namespace {

// FrameWorkers counts the processors the process may run on, not those of the machine: each
// case runs in a child restricted to the first `cpus` processors of this process's mask.
TEST(FrameWorkers, FollowTheAffinityMask) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const int available = CPU_COUNT(&mine);
  struct Case {
    int cpus, workers;
  };
  for (Case c : {Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{5, 4}}) {
    if (c.cpus > available) continue;
    EXPECT_EXIT(
        {
          cpu_set_t some;
          CPU_ZERO(&some);
          for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < c.cpus; ++cpu) {
            if (CPU_ISSET(cpu, &mine)) {
              CPU_SET(cpu, &some);
              ++n;
            }
          }
          if (sched_setaffinity(0, sizeof some, &some) != 0) _exit(100);
          _exit(FrameWorkers());
        },
        ::testing::ExitedWithCode(c.workers), "")
        << c.cpus << " processor(s)";
  }
  EXPECT_EQ(FrameWorkers(), std::clamp(available - 1, 1, 8));
}

}  // namespace
}  // namespace qm
