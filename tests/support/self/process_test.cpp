// The test processes' own program runner, started from a process whose other threads keep
// the environment's lock and the allocator's busy, as a test's waiting and parsing threads do.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace qm::test {
namespace {

class BusyThreads {
 public:
  BusyThreads() {
    setenv("QM_BUSY", "0", 1);
    threads_.emplace_back([this] {
      for (unsigned i = 0; !stop_; ++i) setenv("QM_BUSY", (i & 1) ? "1" : "0", 1);
    });
    threads_.emplace_back([this] {
      while (!stop_) {
        std::vector<std::string> v(64, std::string(200, 'x'));
        v.clear();
      }
    });
  }
  ~BusyThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A child that waited for a lock another thread held at the fork would never start its program.
TEST(RunProgramWithBusyThreads, EveryChildRunsItsProgram) {
  BusyThreads busy;
  for (int i = 0; i < 200; ++i) {
    auto r = RunProgram({"sh", "-c", "echo $QM_GIVEN"}, {{"QM_GIVEN", std::to_string(i)}}, "", std::chrono::seconds(5));
    ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.err;
    ASSERT_EQ(r.out, std::to_string(i) + "\n");
  }
}

TEST(ChildWithBusyThreads, StartsAndLogs) {
  TempDir dir;
  BusyThreads busy;
  for (int i = 0; i < 50; ++i) {
    Child c({"sh", "-c", "echo started $QM_GIVEN"}, {{"QM_GIVEN", std::to_string(i)}}, dir / "log");
    ASSERT_EQ(c.Wait(std::chrono::milliseconds(5000)), 0) << "run " << i;
  }
}

TEST(RunProgram, AProgramNotOnThePathExitsWith127) {
  EXPECT_EQ(RunProgram({"qm-no-such-program"}).status, 127);
  EXPECT_EQ(RunProgram({"true"}, {{"PATH", "/nonexistent"}}).status, 127);
  EXPECT_EQ(RunProgram({"/bin/true"}, {{"PATH", "/nonexistent"}}).status, 0);
}

}  // namespace
}  // namespace qm::test
