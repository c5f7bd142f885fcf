#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/tasks.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Signal, ClosesOnceAndWakesWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  std::thread t([s]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(s.Close());
  });
  EXPECT_TRUE(s.WaitFor(5s));
  t.join();
  EXPECT_FALSE(s.Close());
  EXPECT_TRUE(s.Closed());
}

TEST(Context, DeadlineClosesDoneAndReportsItsOwnError) {
  auto ctx = Context::Background().WithTimeout(30ms);
  EXPECT_FALSE(ctx.Err());
  auto start = SteadyClock::now();
  ctx.Done().Wait();
  EXPECT_GE(SteadyClock::now() - start, 25ms);
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithTimeout(10s);
  auto grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
  EXPECT_FALSE(child.Err());
  parent.Cancel();
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  // A child of an ended context is born ended.
  EXPECT_TRUE(parent.WithCancel().Err().Is(ErrCanceled));
  // A child never outlives its parent's deadline.
  auto shortParent = Context::Background().WithTimeout(20ms);
  EXPECT_LE(shortParent.WithTimeout(10s).Deadline(), shortParent.Deadline());
}

TEST(Queue, TryPutDropsWhenFullAndGetWaits) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.TryGet(), 1);
  EXPECT_EQ(q.TryGet(), 2);
  EXPECT_EQ(q.TryGet(), std::nullopt);

  auto ctx = Context::Background().WithTimeout(20ms);
  EXPECT_EQ(q.Get(ctx), std::nullopt);  // deadline

  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPut(9);
  });
  EXPECT_EQ(q.Get(Context::Background()), 9);
  producer.join();
}

TEST(Queue, PutWaitsForRoomAndCloseWakesEveryone) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TryPut(1));
  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    q.TryGet();
  });
  EXPECT_TRUE(q.Put(2, Context::Background().WithTimeout(5s)));
  consumer.join();
  EXPECT_FALSE(q.Put(3, Context::Background().WithTimeout(10ms)));

  Queue<int> empty(1);
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    empty.Close();
  });
  EXPECT_EQ(empty.Get(Context::Background()), std::nullopt);
  closer.join();
  EXPECT_FALSE(empty.TryPut(1));
}

TEST(WaitAny, FirstReadySourceOrDeadline) {
  Signal a, b;
  Queue<int> q(4);
  EXPECT_EQ(WaitAny({&a, &b, &q}, After(10ms)), -1);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    q.TryPut(1);
  });
  EXPECT_EQ(WaitAny({&a, &b, &q}, After(5s)), 2);
  t.join();
  b.Close();
  EXPECT_EQ(WaitAny({&a, &b, &q}), 1);  // order given decides among ready ones
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_EQ(WaitAny(ctx, {&a}), -1);
}

TEST(Tasks, JoinsAllIncludingLateStarters) {
  std::atomic<int> ran{0};
  {
    Tasks tasks;
    for (int i = 0; i < 50; ++i) tasks.Go([&] { ran++; });
    tasks.Go([&] {
      std::this_thread::sleep_for(20ms);
      ran++;
    });
  }
  EXPECT_EQ(ran.load(), 51);
}

}  // namespace
}  // namespace qm

#include "base/worker_pool.h"

namespace qm {
namespace {

TEST(WorkerPool, EveryItemOnceWithWorkerLocalState) {
  auto made = WorkerPool::New(4);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  WorkerPool& pool = **made;
  EXPECT_EQ(pool.size(), 4);
  std::vector<int> perWorker(pool.size(), 0);
  std::vector<std::atomic<int>> hits(1000);
  for (int round = 0; round < 20; ++round) {
    pool.Run(hits.size(), [&](int w, size_t i) {
      hits[i]++;
      perWorker[w]++;  // each worker index is used by one thread only
    });
  }
  for (auto& h : hits) EXPECT_EQ(h.load(), 20);
  int total = 0;
  for (int n : perWorker) total += n;
  EXPECT_EQ(total, 20000);
  pool.Run(0, [&](int, size_t) { FAIL(); });
}

}  // namespace
}  // namespace qm
