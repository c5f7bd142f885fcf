#include <gtest/gtest.h>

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
