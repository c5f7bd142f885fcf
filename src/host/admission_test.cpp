#include "host/admission.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace qm::host {
namespace {

using namespace std::chrono_literals;

TEST(Admission, CleanName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Laptop", "Laptop"},
      {"  Office PC \t", "Office PC"},
      {"Bad\x01\x1f\x7fName", "BadName"},
      {"C1\xC2\x85\xC2\x9F" "end", "C1end"},
      {" \t\n\x02 ", "Unknown computer"},
      {"", "Unknown computer"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(30, ' ') + "\xC3\xA9" + std::string(50, 'y'), "\xC3\xA9" + std::string(47, 'y')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanName(c.in), c.want) << c.in;
}

TEST(Admission, PasswordMatches) {
  EXPECT_TRUE(passwordMatches("abc12345", "abc12345"));
  EXPECT_FALSE(passwordMatches("abc12345", "abc1234"));
  EXPECT_FALSE(passwordMatches("abc12345", "abc12346"));
  EXPECT_FALSE(passwordMatches("", ""));  // no password admits nobody
}

TEST(Admission, LockoutRules) {
  FakeClock clock;
  Lockout l;
  // Four wrong, then right: the list is cleared, so four more do not lock.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failed(clock.Now()));
  l.succeeded();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failed(clock.Now()));
  EXPECT_FALSE(l.locked(clock.Now()));
  // The fifth within five minutes locks for five minutes from itself.
  clock.Advance(4min);
  EXPECT_TRUE(l.failed(clock.Now()));
  EXPECT_TRUE(l.locked(clock.Now()));
  clock.Advance(5min - 1ms);
  EXPECT_TRUE(l.locked(clock.Now()));
  clock.Advance(1ms);
  EXPECT_FALSE(l.locked(clock.Now()));
  // After the lock the count starts again.
  EXPECT_FALSE(l.failed(clock.Now()));

  Lockout spaced;
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(spaced.failed(clock.Now()));
    clock.Advance(6min);
  }
  // Exactly five minutes old no longer counts.
  Lockout edge;
  EXPECT_FALSE(edge.failed(clock.Now()));
  clock.Advance(5min);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(edge.failed(clock.Now()));
  EXPECT_TRUE(edge.failed(clock.Now()));
}

TEST(Admission, KitchenTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int h, int m) { return WallTime(std::chrono::hours(24 * 20000 + h) + std::chrono::minutes(m)); };
  EXPECT_EQ(kitchenTime(at(21, 5)), "9:05PM");
  EXPECT_EQ(kitchenTime(at(0, 0)), "12:00AM");
  EXPECT_EQ(kitchenTime(at(12, 30)), "12:30PM");
  EXPECT_EQ(kitchenTime(at(9, 59)), "9:59AM");
}

}  // namespace
}  // namespace qm::host
