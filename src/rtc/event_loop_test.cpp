// The event loop's hand-over of closures: every closure runs once, on the loop, in the order
// each thread posted them, and what the poster wrote before posting is what the closure sees
// (ThreadSanitizer checks the last through the queue's lock).
#include "rtc/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qm::rtc {
namespace {

// A running loop; null (with the failure recorded) when it cannot start.
std::unique_ptr<EventLoop> newLoop() {
  auto l = EventLoop::New();
  if (!l.ok()) {
    ADD_FAILURE() << l.error().Message();
    return nullptr;
  }
  return std::move(*l);
}

TEST(EventLoopTest, ClosuresFromManyThreadsRunOnceInTheirOrderOnTheLoop) {
  auto running = newLoop();
  ASSERT_TRUE(running);
  EventLoop& loop = *running;
  constexpr int kThreads = 4, kEach = 2000;
  // Written by the closures on the loop only, read after the last Invoke.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> offLoop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Plain data made by the poster, read by the loop.
        auto payload = std::make_unique<int>(i);
        loop.Post([&, t, p = std::shared_ptr<int>(std::move(payload))] {
          if (!loop.OnLoop()) ++offLoop;
          seen[t].push_back(*p);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  loop.Invoke([] {});  // after every closure posted before it
  EXPECT_EQ(offLoop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach)) << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << t;
  }
}

TEST(EventLoopTest, InvokeReturnsWhatTheLoopWrote) {
  auto running = newLoop();
  ASSERT_TRUE(running);
  EventLoop& loop = *running;
  for (int i = 0; i < 200; ++i) {
    int in = i, out = -1;  // plain locals on both sides of the hand-over
    loop.Invoke([&] { out = in * 2; });
    ASSERT_EQ(out, i * 2);
  }
  // On the loop itself Invoke runs at once instead of waiting for itself.
  bool inner = false;
  loop.Invoke([&] { loop.Invoke([&] { inner = true; }); });
  EXPECT_TRUE(inner);
}

// A timer fires once its time has come, not before; a time moved earlier from another thread
// (with Wake) is what counts then, and no time means no firing.
TEST(EventLoopTest, ATimerFiresAtTheTimeItGivesWhenTheLoopLooks) {
  // Declared before the loop, which reads them until it has stopped.
  std::atomic<int64_t> due{kNoDeadline.time_since_epoch().count()};
  std::atomic<int> fired{0};
  std::atomic<int64_t> firedAt{0};
  auto running = newLoop();
  ASSERT_TRUE(running);
  EventLoop& loop = *running;
  loop.Invoke([&] {
    loop.Timer([&] { return TimePoint(SteadyClock::duration(due.load())); },
               [&] {
                 firedAt = SteadyClock::now().time_since_epoch().count();
                 due = kNoDeadline.time_since_epoch().count();  // once
                 ++fired;
               });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fired.load(), 0);
  // Far off first, then moved earlier: the earlier time is the one.
  due = (SteadyClock::now() + std::chrono::hours(1)).time_since_epoch().count();
  loop.Wake();
  const TimePoint at = SteadyClock::now() + std::chrono::milliseconds(30);
  due = at.time_since_epoch().count();
  loop.Wake();
  for (int i = 0; i < 500 && fired.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fired.load(), 1);
  EXPECT_GE(firedAt.load(), at.time_since_epoch().count());
}

// The hook runs each time the loop is about to wait, after what was ready has run.
TEST(EventLoopTest, TheHookBeforeEachWaitSeesWhatTheClosuresBeforeItDid) {
  int value = 0;                // the loop's alone
  std::atomic<int> seen{-1};    // what the hook saw last
  auto running = newLoop();     // after what its hook reads, so it stops first
  ASSERT_TRUE(running);
  EventLoop& loop = *running;
  loop.Invoke([&] { loop.BeforeWait([&] { seen = value; }); });
  for (int i = 1; i <= 20; i++) {
    loop.Post([&, i] {
      // Closures a closure posts run before the loop waits again.
      loop.Post([&, i] { value = i; });
    });
    for (int t = 0; t < 500 && seen.load() != i; t++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(seen.load(), i);
  }
}

TEST(EventLoopTest, ClosuresPostedAfterStopAreFreedWithoutRunning) {
  auto token = std::make_shared<int>(0);
  bool ran = false;
  {
    auto loop = newLoop();
    ASSERT_TRUE(loop);
    loop->Stop();
    loop->Post([&ran, token] { ran = true; });
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace qm::rtc
