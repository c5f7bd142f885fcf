#include "proto/file_messages.h"

#include <gtest/gtest.h>

#include <random>

namespace qm::proto {
namespace {

Bytes raw(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

Bytes withBody(uint8_t t, std::string_view json) {
  Bytes b(json.size() + 1);
  b[0] = t;
  std::copy(json.begin(), json.end(), b.begin() + 1);
  return b;
}

std::string body(const Bytes& m) { return std::string(AsText(Msg(m).subspan(1))); }

TEST(FileMessages, BinaryLayouts) {
  EXPECT_EQ(FileID(type::FileAccept, 0x01020304), raw({0x21, 4, 3, 2, 1}));
  EXPECT_EQ(FileID(type::FileDone, 7, "/d"), raw({0x25, 7, 0, 0, 0, '/', 'd'}));
  EXPECT_EQ(FileAck(1, -2), raw({0x23, 1, 0, 0, 0, 0xfe, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(FileCancel(kToSender, 2, "no"), raw({0x26, 1, 2, 0, 0, 0, 'n', 'o'}));
  uint8_t head[kFileHead];
  PutFileData(head, 0xa0b0c0d0);
  EXPECT_EQ(Bytes(head, head + kFileHead), raw({0x22, 0xd0, 0xc0, 0xb0, 0xa0}));
}

TEST(FileMessages, BinaryReadersCheckLengths) {
  uint32_t id = 0;
  std::string_view text;
  EXPECT_TRUE(ParseFileID(FileID(type::FileEnd, 9), &id, &text));
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(text, "");
  Bytes done = FileID(type::FileDone, 3, "folder");
  EXPECT_TRUE(ParseFileID(done, &id, &text));
  EXPECT_EQ(text, "folder");
  EXPECT_FALSE(ParseFileID(raw({0x21, 1, 0, 0}), &id));

  int64_t n = 0;
  EXPECT_TRUE(ParseFileAck(FileAck(5, 1LL << 40), &id, &n));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(n, 1LL << 40);
  Bytes ack = FileAck(5, 99);
  Bytes shorter(ack.begin(), ack.end() - 1), longer = ack;
  longer.push_back(0);
  EXPECT_FALSE(ParseFileAck(shorter, &id, &n));  // 12 bytes
  EXPECT_FALSE(ParseFileAck(longer, &id, &n));   // 14 bytes

  uint8_t side = 9;
  std::string reason;
  EXPECT_TRUE(ParseFileCancel(FileCancel(kToReceiver, 4, ""), &side, &id, &reason));
  EXPECT_EQ(side, 0);
  EXPECT_EQ(id, 4u);
  EXPECT_EQ(reason, "");
  EXPECT_TRUE(ParseFileCancel(FileCancel(kToSender, 4, "stalled"), &side, &id, &reason));
  EXPECT_EQ(reason, "stalled");
  EXPECT_FALSE(ParseFileCancel(raw({0x26, 1, 4, 0, 0}), &side, &id, &reason));
  EXPECT_FALSE(ParseFileCancel(raw({0x26, 1, 4, 0, 0, 0, 0xff}), &side, &id, &reason));
}

TEST(FileMessages, JSONKeysAndOmissions) {
  FileOffer o{.ID = 1, .Name = "a/b.txt", .Size = 3, .Batch = 2, .Count = 1, .Total = 3};
  EXPECT_EQ(body(JSON(type::FileOffer, o)), R"({"id":1,"name":"a/b.txt","size":3,"batch":2,"count":1,"total":3})");
  o.Ask = 4;
  o.Paste = true;
  o.Abort = "x";
  EXPECT_EQ(body(JSON(type::FileOffer, o)),
            R"({"id":1,"name":"a/b.txt","size":3,"batch":2,"count":1,"total":3,"ask":4,"paste":true,"abort":"x"})");

  EXPECT_EQ(body(JSON(type::FileSet, FileSet{})), R"({"set":0,"count":0,"total":0})");
  FileSet s{.Set = 3, .Names = {"a"}, .Count = 1, .Total = 5, .Files = {{"a", 5}}};
  EXPECT_EQ(body(JSON(type::FileSet, s)),
            R"({"set":3,"names":["a"],"count":1,"total":5,"files":[{"name":"a","size":5}]})");
  EXPECT_EQ(body(JSON(type::FileGet, FileGet{1, 2, -1})), R"({"ask":1,"set":2,"index":-1})");
}

TEST(FileMessages, JSONRoundTrips) {
  FileOffer o{.ID = UINT32_MAX, .Name = "ü/ß", .Size = INT64_MAX, .Batch = 7, .Count = 10000, .Total = 1,
              .Ask = 2, .Paste = true, .Abort = "cancelled"};
  FileOffer o2;
  ASSERT_TRUE(ParseJSON(JSON(type::FileOffer, o), &o2));
  EXPECT_EQ(o2, o);
  FileSet s{.Set = 1, .Names = {"x", "y"}, .Count = 2, .Total = 9, .Files = {{"x", 4}, {"y/z", 5}}};
  FileSet s2;
  ASSERT_TRUE(ParseJSON(JSON(type::FileSet, s), &s2));
  EXPECT_EQ(s2, s);
  FileGet g{5, 6, -5}, g2;
  ASSERT_TRUE(ParseJSON(JSON(type::FileGet, g), &g2));
  EXPECT_EQ(g2, g);
}

// Outside data: every malformed body is refused and leaves the record untouched.
TEST(FileMessages, MalformedJSONIsRefused) {
  const char* offers[] = {
      "",  // type byte only
      "{",
      "[]",
      "null",
      R"({"id":-1})",
      R"({"id":4294967296})",
      R"({"id":1.5})",
      R"({"id":"1"})",
      R"({"name":5})",
      R"({"size":9223372036854775808})",
      R"({"size":1e3})",
      R"({"batch":true})",
      R"({"count":"x"})",
      R"({"ask":-3})",
      R"({"paste":1})",
      R"({"abort":[]})",
      R"({"id":1} trailing)",
  };
  for (const char* text : offers) {
    FileOffer o{.Name = "kept"};
    EXPECT_FALSE(ParseJSON(withBody(type::FileOffer, text), &o)) << text;
    EXPECT_EQ(o.Name, "kept") << text;
  }
  const char* sets[] = {
      R"({"names":"a"})", R"({"names":[1]})", R"({"files":{}})", R"({"files":[{"name":1}]})",
      R"({"files":[{"size":"1"}]})", R"({"files":[5]})", R"({"set":-1})", R"({"count":null,"total":"x"})",
  };
  for (const char* text : sets) {
    FileSet s{.Set = 42};
    EXPECT_FALSE(ParseJSON(withBody(type::FileSet, text), &s)) << text;
    EXPECT_EQ(s.Set, 42u) << text;
  }
  const char* gets[] = {R"({"index":"all"})", R"({"index":1.0})", R"({"ask":4294967296})", R"({"set":[]})"};
  for (const char* text : gets) {
    FileGet g{.Ask = 42};
    EXPECT_FALSE(ParseJSON(withBody(type::FileGet, text), &g)) << text;
    EXPECT_EQ(g.Ask, 42u) << text;
  }
  // Missing fields and nulls are zero; unknown keys are ignored.
  FileOffer o;
  ASSERT_TRUE(ParseJSON(withBody(type::FileOffer, R"({"id":null,"extra":[1,2],"name":"n"})"), &o));
  EXPECT_EQ(o.ID, 0u);
  EXPECT_EQ(o.Name, "n");
}

// Random bytes never crash a reader, and a reader that accepts gives fields that rebuild the input.
TEST(FileMessages, RandomInputNeverBreaksTheReaders) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes m(rng() % 24);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    uint32_t id;
    int64_t n;
    uint8_t side;
    std::string reason;
    std::string_view text;
    if (ParseFileID(m, &id, &text)) {
      EXPECT_EQ(FileID(m[0], id, text), m);
    }
    if (ParseFileAck(m, &id, &n)) {
      Bytes rebuilt = FileAck(id, n);
      rebuilt[0] = m[0];
      EXPECT_EQ(rebuilt, m);
    }
    if (ParseFileCancel(m, &side, &id, &reason)) {
      Bytes rebuilt = FileCancel(side, id, reason);
      rebuilt[0] = m[0];
      EXPECT_EQ(rebuilt, m);
    }
    FileOffer o;
    FileSet s;
    FileGet g;
    (void)ParseJSON(m, &o);
    (void)ParseJSON(m, &s);
    (void)ParseJSON(m, &g);
  }
}

}  // namespace
}  // namespace qm::proto
