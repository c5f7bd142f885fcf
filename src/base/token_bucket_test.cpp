#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

int drain(TokenBucket& b, int limit = 1000) {
  int n = 0;
  while (n < limit && b.Allow()) ++n;
  return n;
}

TEST(TokenBucket, StartsFullThenRefillsAtItsRate) {
  FakeClock clock;
  TokenBucket b(20, 40, clock);
  EXPECT_EQ(drain(b), 40);
  clock.Advance(49ms);
  EXPECT_FALSE(b.Allow());
  clock.Advance(1ms);  // 50 ms in all: one token at 20 per second
  EXPECT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  clock.Advance(125ms);  // 2.5 tokens: two now, the half stays for later
  EXPECT_EQ(drain(b), 2);
  clock.Advance(25ms);
  EXPECT_EQ(drain(b), 1);
}

TEST(TokenBucket, NeverHoldsMoreThanItsBurst) {
  FakeClock clock;
  TokenBucket b(20, 40, clock);
  EXPECT_EQ(drain(b), 40);
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(drain(b), 40);
}

TEST(TokenBucket, ZeroRateOrBurstAllowsNothingMore) {
  FakeClock clock;
  TokenBucket none(20, 0, clock);
  EXPECT_FALSE(none.Allow());
  TokenBucket once(0, 3, clock);
  EXPECT_EQ(drain(once), 3);
  clock.Advance(1h);
  EXPECT_FALSE(once.Allow());
}

TEST(TokenBucket, ConcurrentTakersShareTheBurstExactly) {
  FakeClock clock;
  TokenBucket b(20, 40, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) allowed += b.Allow() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 40);
}

}  // namespace
}  // namespace qm
