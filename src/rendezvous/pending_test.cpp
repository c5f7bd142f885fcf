#include "rendezvous/pending.h"

#include <gtest/gtest.h>

namespace qm::rendezvous {
namespace {

using namespace std::chrono_literals;

std::string sid(int i) {
  std::string s = std::to_string(i);
  return std::string(32 - s.size(), '0') + s;
}

identity::Key key(uint8_t b) {
  identity::Key k;
  k.fill(b);
  return k;
}

TEST(PendingTable, EntryHasAFreshChallengeAndLivesSixtySeconds) {
  FakeClock clock;
  PendingTable t(clock);
  auto c = t.Add(sid(1), key(1));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 32u);
  EXPECT_EQ(c->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto e = t.Find(sid(1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->challenge, *c);
  EXPECT_EQ(e->viewerPub, key(1));
  clock.Advance(59s);
  EXPECT_TRUE(t.Find(sid(1)));
  clock.Advance(1s);
  EXPECT_FALSE(t.Find(sid(1)));
  EXPECT_EQ(t.Size(), 1u);  // expired, but kept until the next purge
  EXPECT_FALSE(t.Find(sid(2)));
}

TEST(PendingTable, HoldsAtMost256UntilOneExpires) {
  FakeClock clock;
  PendingTable t(clock);
  ASSERT_TRUE(t.Add(sid(0), key(0)));
  clock.Advance(10s);
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(t.Add(sid(i), key(1))) << i;
  EXPECT_FALSE(t.Add(sid(256), key(1)));
  // Full means full: not even an existing hello is renewed.
  EXPECT_FALSE(t.Add(sid(5), key(2)));
  clock.Advance(50s);  // the first entry's minute is over, the others have 10 s left
  auto c = t.Add(sid(256), key(1));
  EXPECT_TRUE(c);
  EXPECT_EQ(t.Size(), 256u);
  EXPECT_FALSE(t.Find(sid(0)));
  EXPECT_FALSE(t.Add(sid(257), key(1)));
}

TEST(PendingTable, EachEntryIsTakenOnceAndOnlyAsItWasChecked) {
  FakeClock clock;
  PendingTable t(clock);
  ASSERT_TRUE(t.Add(sid(1), key(1)));
  auto first = t.Find(sid(1));
  // A new hello with the same sid replaces the entry: an offer checked against the old one loses.
  auto renewed = t.Add(sid(1), key(2));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first->challenge);
  EXPECT_FALSE(t.Take(sid(1), first->serial));
  auto second = t.Find(sid(1));
  EXPECT_EQ(second->viewerPub, key(2));
  EXPECT_TRUE(t.Take(sid(1), second->serial));
  EXPECT_FALSE(t.Take(sid(1), second->serial));
  EXPECT_FALSE(t.Find(sid(1)));
}

}  // namespace
}  // namespace qm::rendezvous
