#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/bytes.h"
#include "base/json.h"

namespace qm {
namespace {

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto enc = Base64Encode(AsBytes(s));
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(std::string(AsText(*dec)), s);
  }
  EXPECT_EQ(Base64Encode(AsBytes("foobar")), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v!A==", "Z===", "Zg=a", "Zh==", "Zm9vYmFy\n", "Zg==Zg=="}) {
    auto dec = Base64Decode(bad);
    EXPECT_FALSE(dec.ok()) << bad;
    if (!dec.ok()) {
      EXPECT_EQ(dec.error().Message(), "illegal base64 data");
    }
  }
}

TEST(Json, ParseNeverThrowsAndReadersAreStrict) {
  for (const char* bad : {"", "{", "{\"a\":}", "[1,2", "{} trailing", "\xFF"}) {
    EXPECT_FALSE(ParseJSON(bad).ok()) << bad;
  }
  auto j = ParseJSON(R"({"s":"x","b":true,"i":-5,"u":7,"d":1.5,"bytes":"AAE=","n":null})");
  ASSERT_TRUE(j.ok());
  std::string s;
  bool b = false, present = true;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  Bytes bytes;
  EXPECT_FALSE(ReadString(*j, "s", &s));
  EXPECT_FALSE(ReadBool(*j, "b", &b));
  EXPECT_FALSE(ReadInt(*j, "i", &i));
  EXPECT_FALSE(ReadUint(*j, "u", &u));
  EXPECT_FALSE(ReadDouble(*j, "d", &d));
  EXPECT_FALSE(ReadBytes(*j, "bytes", &bytes));
  EXPECT_EQ(s, "x");
  EXPECT_TRUE(b);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(bytes, (Bytes{0, 1}));
  EXPECT_FALSE(ReadString(*j, "missing", &s, &present));
  EXPECT_FALSE(present);
  EXPECT_FALSE(ReadString(*j, "n", &s, &present));
  EXPECT_FALSE(present);
  EXPECT_EQ(ReadString(*j, "i", &s).Message(), "json: i: wrong type");
  EXPECT_TRUE(ReadUint(*j, "i", &u));
  EXPECT_TRUE(ReadInt(*j, "d", &i));
  EXPECT_TRUE(ReadBool(*j, "s", &b));
  EXPECT_TRUE(ReadBytes(*j, "s", &bytes));
}

std::string nested(int depth, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

TEST(Json, NestingIsBoundedInEveryReader) {
  struct Case {
    const char* what;
    std::string text;
    int limit;
    bool ok;
  } cases[] = {
      {"at the default limit", nested(kMaxJSONDepth), kMaxJSONDepth, true},
      {"one past the default limit", nested(kMaxJSONDepth + 1), kMaxJSONDepth, false},
      {"a scalar under a limit of 0", "7", 0, true},
      {"an empty list under a limit of 0", "[]", 0, false},
      {"at a limit of 3", nested(3), 3, true},
      {"deeper than 3", nested(4), 3, false},
      // Depth counts nesting, not how many lists there are.
      {"many siblings", "[" + std::string("[],") + std::string("[]") + "]", 2, true},
  };
  for (const Case& c : cases) {
    auto j = ParseJSON(c.text, c.limit);
    auto o = ParseOrderedJSON(c.text, c.limit);
    auto f = ParseFirstJSON(c.text + " trailing", c.limit);
    EXPECT_EQ(j.ok(), c.ok) << c.what;
    EXPECT_EQ(o.ok(), c.ok) << c.what;
    EXPECT_EQ(f.ok(), c.ok) << c.what;
    if (!c.ok && !j.ok()) {
      EXPECT_EQ(j.error().Message(), "json: nested deeper than " + std::to_string(c.limit) + " levels") << c.what;
    }
  }
  // The default applies without asking.
  EXPECT_FALSE(ParseJSON(nested(kMaxJSONDepth + 1)).ok());
}

// The highest resident size of this process so far, in KiB, after resetting the mark.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(Json, HostileNestingIsRefusedBeforeItCostsMemory) {
  // 8 MiB of balanced nesting: valid JSON whose tree would take hundreds of MiB.
  const size_t levels = 4 << 20;
  std::string text(levels, '[');
  text.append(levels, ']');
  resetPeak();
  long before = peakKiB();
  ASSERT_GT(before, 0);
  auto j = ParseJSON(text);
  long grown = peakKiB() - before;
  ASSERT_FALSE(j.ok());
  EXPECT_EQ(j.error().Message(), "json: nested deeper than 64 levels");
  EXPECT_LT(grown, 4 * 1024) << "KiB";
}

TEST(Json, ErrorsCarryTheParsersMessage) {
  auto bad = ParseJSON("{\"version\": 1,");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("parse error at line 1, column 15: ")) << bad.error().Message();
  auto trailing = ParseJSON("{} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_TRUE(trailing.error().Message().starts_with("parse error")) << trailing.error().Message();
  // The first value alone reads past nothing that follows it.
  auto first = ParseFirstJSON(R"({"a": 1} {"b": 2} garbage)");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(DumpJSON(*first), R"({"a":1})");
  EXPECT_FALSE(ParseFirstJSON("").ok());
  EXPECT_FALSE(ParseFirstJSON("[1,").ok());
}

TEST(Json, DumpReplacesInvalidUtf8) {
  Json j = {{"k", std::string("a\xFF")}};
  EXPECT_EQ(DumpJSON(j), "{\"k\":\"a\xEF\xBF\xBD\"}");
  OrderedJson o;
  o["z"] = 1;
  o["a"] = 2;
  EXPECT_EQ(DumpJSON(o), R"({"z":1,"a":2})");
  Json sorted;
  sorted["z"] = 1;
  sorted["a"] = 2;
  EXPECT_EQ(DumpJSON(sorted), R"({"a":2,"z":1})");
}

}  // namespace
}  // namespace qm
