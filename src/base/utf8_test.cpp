#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"h\xC3\xA9", true, "h\xC3\xA9"},
      {"\xEF\xBF\xBD", true, "\xEF\xBF\xBD"},  // a real replacement character
      {"a\xFF\xFE" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD"},   // overlong
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82", false, "\xEF\xBF\xBD"},   // truncated
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Valid(c.in), c.valid) << c.in;
    EXPECT_EQ(Utf8Repair(c.in), c.repaired) << c.in;
  }
}

TEST(Utf8, CountsUpperAndTruncation) {
  EXPECT_EQ(Utf8RuneCount("h\xC3\xA9llo \xE2\x9C\x93"), 7u);
  EXPECT_EQ(Utf8ToUpper("abc-\xC3\xA9\xC4\xB1"), "ABC-\xC3\x89I");  // é→É, dotless ı→I
  // É→é, Greek Σ→σ, Cyrillic Д→д; an invalid byte is kept.
  EXPECT_EQ(Utf8ToLower("ABC-\xC3\x89\xCE\xA3\xD0\x94\xFF"), "abc-\xC3\xA9\xCF\x83\xD0\xB4\xFF");
  EXPECT_EQ(Utf8TruncateBytes("a\xC3\xA9", 2), "a");
  EXPECT_EQ(Utf8TruncateBytes("a\xC3\xA9", 3), "a\xC3\xA9");
}

}  // namespace
}  // namespace qm
