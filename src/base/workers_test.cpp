#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/drop_counter.h"
#include "base/signal.h"
#include "base/context.h"
#include "base/tasks.h"
#include "base/thread.h"
#include "base/worker_pool.h"
#include "support/eventually.h"
#include "support/no_threads.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

// Jobs that wait for the test to let them go, and what they did.
struct Gate {
  Signal open;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex m;
  std::vector<int> order;

  // Lets every job go when the test ends early, before the Workers wait for them.
  struct OpenOnExit {
    Gate& g;
    ~OpenOnExit() { g.open.Close(); }
  };

  std::function<void()> job(int n) {
    return [this, n] {
      int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      open.Wait();
      {
        std::lock_guard<std::mutex> lk(m);
        order.push_back(n);
      }
      --running;
      ++done;
    };
  }
};

TEST(Workers, RunAtMostTheirThreadsAndQueueAtMostTheirQueue) {
  struct Case {
    size_t threads, queue;
  } cases[] = {{1, 0}, {1, 3}, {4, 0}, {4, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, queue " << c.queue);
    Gate gate;
    Workers w(c.threads, c.queue);
    Gate::OpenOnExit opener{gate};
    int taken = 0;
    for (int i = 0; i < 100; ++i) taken += w.TryPost(gate.job(i)) ? 1 : 0;
    EXPECT_EQ(taken, int(c.threads + c.queue));
    ASSERT_TRUE(Eventually([&] { return gate.running.load() == int(c.threads); }));
    EXPECT_EQ(w.Threads(), c.threads);
    gate.open.Close();
    ASSERT_TRUE(Eventually([&] { return gate.done.load() == taken; }));
    EXPECT_EQ(gate.peak.load(), int(c.threads));
    // Room again once the work is done.
    EXPECT_TRUE(w.TryPost([] {}));
  }
}

TEST(Workers, OneThreadKeepsTheOrderOfPosting) {
  Gate gate;
  gate.open.Close();
  Workers w(1, 64);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.TryPost(gate.job(i)));
  ASSERT_TRUE(Eventually([&] { return gate.done.load() == 50; }));
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(gate.order, want);
  EXPECT_EQ(w.Threads(), 1u);
}

TEST(Workers, CloseWaitsForRunningJobsAndDropsWaitingOnes) {
  Gate gate;
  auto w = std::make_unique<Workers>(2, 8);
  Gate::OpenOnExit opener{gate};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(w->TryPost(gate.job(i)));
  ASSERT_TRUE(Eventually([&] { return gate.running.load() == 2; }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    w->Close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load()) << "Close returned while jobs were running";
  gate.open.Close();
  closer.join();
  EXPECT_EQ(gate.done.load(), 2);  // the four waiting were never run
  EXPECT_FALSE(w->TryPost([] {}));
  EXPECT_EQ(w->Threads(), 0u);
  w->Close();

  // A job may close (and drop) its own Workers.
  auto self = std::make_shared<Workers>(1, 1);
  Signal ran;
  std::weak_ptr<Workers> weak = self;
  ASSERT_TRUE(self->TryPost([&ran, keep = self]() mutable {
    keep->Close();
    keep.reset();
    ran.Close();
  }));
  self.reset();
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST(ThreadStart, FailureIsReportedNotThrown) {
  test::ExpectInChild([] {
    test::LeaveRoomForThreads();
    Tasks tasks;
    bool ran = false;
    bool started = tasks.Go([&] { ran = true; });
    tasks.Wait();
    return !started && !ran && tasks.Running() == 0;
  });
  test::ExpectInChild([] {
    test::LeaveRoomForThreads();
    Workers w(2, 4);
    bool ran = false;
    bool taken = w.TryPost([&] { ran = true; });
    w.Close();
    return !taken && !ran && w.Threads() == 0;
  });
  test::ExpectInChild([] {
    test::LeaveRoomForThreads();
    bool ran = false;
    auto t = StartThread([&] { ran = true; });
    return !t.ok() && t.error().Is(ErrNoThread) && !ran;
  });
}

// A pool whose later threads cannot start ends and joins the ones that did, and says so;
// it never leaves a running thread behind to end the process.
TEST(ThreadStart, APoolThatCannotStartAllItsThreadsIsAnError) {
  for (int room : {0, 1, 2}) {
    SCOPED_TRACE(room);
    test::ExpectInChild([room] {
      test::LeaveRoomForThreads(room);
      auto pool = WorkerPool::New(3);
      if (pool.ok() || !pool.error().Is(ErrNoThread)) return false;
      // The threads it started are gone: their room is there again.
      auto again = WorkerPool::New(room);
      return room == 0 || again.ok();
    });
  }
}

// A deadline that no timer thread can watch ends its context at once instead of leaving
// waiters that only watch Done() waiting for ever; the next deadline tries again.
TEST(ThreadStart, ADeadlineNobodyCanWatchEndsItsContext) {
  test::ExpectInChild([] {
    test::LeaveRoomForThreads();
    Context c = Context::Background().WithTimeout(std::chrono::hours(1));
    if (!c.Done().WaitFor(0s) || !c.Err().Is(ErrNoThread)) return false;
    Context never = Context::Background().WithCancel();  // no deadline: needs no timer
    if (never.IsDone()) return false;
    test::GiveBackRoom();
    Context later = Context::Background().WithTimeout(50ms);
    return !later.IsDone() && later.Done().WaitFor(10s) && later.Err().Is(ErrDeadlineExceeded);
  });
}

TEST(DropCounter, ReportsTheFirstAtOnceThenOncePerInterval) {
  DropCounter drops(10s);
  TimePoint t0 = SteadyClock::now();
  EXPECT_EQ(drops.Drop(t0), 1u);
  for (int i = 1; i < 100; ++i) EXPECT_EQ(drops.Drop(t0 + i * 50ms), 0u) << i;  // up to 4.95 s
  EXPECT_EQ(drops.Drop(t0 + 10s), 100u);  // the 99 held back and this one
  EXPECT_EQ(drops.Drop(t0 + 15s), 0u);
  EXPECT_EQ(drops.Drop(t0 + 40s), 2u);
}

}  // namespace
}  // namespace qm
