#include "rendezvous/seen.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace qm::rendezvous {
namespace {

using namespace std::chrono_literals;

TEST(SeenTable, KeySeparatesTopicFromPayload) {
  EXPECT_EQ(KeyOf("a/b", AsBytes("x")), KeyOf("a/b", AsBytes("x")));
  EXPECT_NE(KeyOf("a/b", AsBytes("x")), KeyOf("a/b", AsBytes("y")));
  EXPECT_NE(KeyOf("a/b", AsBytes("x")), KeyOf("a/c", AsBytes("x")));
  EXPECT_NE(KeyOf("ab", AsBytes("")), KeyOf("a", AsBytes("b")));  // the zero byte between them
}

TEST(SeenTable, SuppressesRepeatsUntilAPurgePastItsAge) {
  TimePoint t0 = SteadyClock::now();
  SeenTable seen;
  auto key = [](int i) { return KeyOf("t", AsBytes(std::to_string(i))); };
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(seen.FirstSight(key(i), t0)) << i;
  EXPECT_EQ(seen.Size(), 513u);  // none old enough to go
  EXPECT_FALSE(seen.FirstSight(key(0), t0 + 119s));
  // Past 120 s a repeat stays suppressed until a new message makes the table purge.
  EXPECT_FALSE(seen.FirstSight(key(0), t0 + 200s));
  ASSERT_TRUE(seen.FirstSight(key(1000), t0 + 200s));
  EXPECT_EQ(seen.Size(), 1u);
  EXPECT_TRUE(seen.FirstSight(key(0), t0 + 200s));
}

TEST(SeenTable, SmallTableKeepsEverything) {
  TimePoint t0 = SteadyClock::now();
  SeenTable seen;
  ASSERT_TRUE(seen.FirstSight(KeyOf("t", AsBytes("old")), t0));
  for (int i = 0; i < 511; ++i) ASSERT_TRUE(seen.FirstSight(KeyOf("t", AsBytes(std::to_string(i))), t0 + 1h));
  EXPECT_EQ(seen.Size(), 512u);
  EXPECT_FALSE(seen.FirstSight(KeyOf("t", AsBytes("old")), t0 + 1h));
}

TEST(SeenTable, AForgottenKeyIsNewAgainAndLeavesNoTraceInThePurge) {
  TimePoint t0 = SteadyClock::now();
  SeenTable seen;
  auto key = [](int i) { return KeyOf("t", AsBytes(std::to_string(i))); };
  ASSERT_TRUE(seen.FirstSight(key(0), t0));
  ASSERT_TRUE(seen.FirstSight(key(1), t0));
  seen.Forget(key(0));
  seen.Forget(key(7));  // never seen: nothing happens
  EXPECT_EQ(seen.Size(), 1u);
  // Seen again much later: its new sighting is what counts, not the forgotten one.
  ASSERT_TRUE(seen.FirstSight(key(0), t0 + 100s));
  for (int i = 2; i < 600; ++i) ASSERT_TRUE(seen.FirstSight(key(i), t0 + 200s));
  EXPECT_FALSE(seen.FirstSight(key(0), t0 + 200s));
}

}  // namespace
}  // namespace qm::rendezvous
