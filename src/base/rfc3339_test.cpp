#include "base/rfc3339.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(RFC3339, Times) {
  struct Case {
    const char* text;
    int64_t ms;  // -1: refused
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59.999Z", 1709251199999},
      {"2024-03-01T01:00:00+01:00", 1709251200000},
      {"2024-02-29T18:00:00-05:30", 1709249400000},
      {"2024-02-29 12:00:00Z", -1},
      {"2024-02-30T12:00:00Z", -1},
      {"2024-02-29T12:00:00", -1},
      {"2024-02-29T12:00:00.Z", -1},
      {"2024-02-29T12:00:00Zjunk", -1},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), c.ms) << c.text;
    }
  }
}

TEST(RFC3339, WrittenInUTCAndReadBack) {
  WallTime t = WallTime(std::chrono::milliseconds(1709249400250));  // 2024-02-29T23:30:00.25Z
  EXPECT_EQ(FormatRFC3339(t), "2024-02-29T23:30:00.25Z");
  EXPECT_EQ(FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)), "2024-02-29T23:30:00Z");
  EXPECT_EQ(FormatRFC3339(WallTime{}), "1970-01-01T00:00:00Z");
  for (WallTime w : {t, t + std::chrono::nanoseconds(1), WallTime(std::chrono::seconds(-86400)), SystemClock().WallNow()}) {
    auto back = ParseRFC3339(FormatRFC3339(w));
    ASSERT_TRUE(back) << FormatRFC3339(w);
    EXPECT_EQ(*back, w) << FormatRFC3339(w);
  }
}

}  // namespace
}  // namespace qm
