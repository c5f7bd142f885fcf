#include "proto/messages.h"

#include <gtest/gtest.h>

namespace qm::proto {
namespace {

Bytes raw(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

TEST(Messages, BuildersGiveTheWireLayout) {
  EXPECT_EQ(FrameBegin(0x01020304, 1920, 1080), raw({2, 4, 3, 2, 1, 0x80, 7, 0x38, 4}));
  EXPECT_EQ(FrameEnd(7), raw({4, 7, 0, 0, 0}));
  EXPECT_EQ(Ack(0xffffffff), raw({16, 255, 255, 255, 255}));
  EXPECT_EQ(MouseMove(1, 0xfffe), raw({17, 1, 0, 0xfe, 0xff}));
  EXPECT_EQ(MouseButton(2, true, 3, 4), raw({18, 2, 1, 3, 0, 4, 0}));
  EXPECT_EQ(Wheel(-1, 120), raw({19, 0xff, 0xff, 120, 0}));
  EXPECT_EQ(Key(0x41, 0x1e, true, true), raw({20, 0x41, 0, 0x1e, 0, 3}));
  EXPECT_EQ(DisplaySelect(1), raw({21, 1}));
  EXPECT_EQ(QualitySelect(2), raw({22, 2}));
  EXPECT_EQ(Ping(-2), raw({23, 0xfe, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(Text(type::ClipboardToHost, "hi"), raw({24, 'h', 'i'}));
  uint8_t head[kTileHeader];
  PutTileHeader(head, 128, 256, 512, 100);
  EXPECT_EQ(Bytes(head, head + kTileHeader), raw({3, 128, 0, 0, 1, 0, 2, 100, 0}));
}

TEST(Messages, ReadersCheckLengthAndType) {
  uint32_t seq;
  uint16_t a, b, c, d;
  struct Case {
    Bytes m;
    bool ok;
  } frameBegins[] = {
      {FrameBegin(1, 2, 3), true},
      {raw({2, 1, 0, 0, 0, 2, 0, 3}), false},        // 8 bytes
      {raw({2, 1, 0, 0, 0, 2, 0, 3, 0, 0}), false},  // 10 bytes
      {raw({4, 1, 0, 0, 0, 2, 0, 3, 0}), false},     // other type
  };
  for (const auto& k : frameBegins) EXPECT_EQ(ParseFrameBegin(k.m, &seq, &a, &b), k.ok);

  EXPECT_TRUE(ParseSeq(FrameEnd(9), &seq));
  EXPECT_EQ(seq, 9u);
  EXPECT_FALSE(ParseSeq(raw({4, 9, 0, 0}), &seq));
  EXPECT_FALSE(ParseSeq(raw({4, 9, 0, 0, 0, 0}), &seq));

  Msg jpeg;
  Bytes tile(kTileHeader + 1, 0xAA);
  PutTileHeader(tile.data(), 1, 2, 3, 4);
  ASSERT_TRUE(ParseTile(tile, &a, &b, &c, &d, &jpeg));
  EXPECT_EQ(jpeg.size(), 1u);
  EXPECT_EQ((std::array<uint16_t, 4>{a, b, c, d}), (std::array<uint16_t, 4>{1, 2, 3, 4}));
  tile.pop_back();
  EXPECT_FALSE(ParseTile(tile, &a, &b, &c, &d, &jpeg));  // a head alone is not a tile

  uint8_t button;
  bool down, ext;
  ASSERT_TRUE(ParseMouseButton(raw({18, 0, 2, 5, 0, 6, 0}), &button, &down, &a, &b));
  EXPECT_TRUE(down);  // any non-zero byte is down
  EXPECT_FALSE(ParseMouseButton(raw({18, 0, 2, 5, 0, 6}), &button, &down, &a, &b));
  EXPECT_FALSE(ParseMouseMove(raw({17, 0, 0, 0}), &a, &b));
  int16_t dx, dy;
  ASSERT_TRUE(ParseWheel(Wheel(-3, 2), &dx, &dy));
  EXPECT_EQ(dx, -3);
  EXPECT_EQ(dy, 2);
  EXPECT_FALSE(ParseWheel(raw({19, 0, 0, 0, 0, 0}), &dx, &dy));
  ASSERT_TRUE(ParseKey(raw({20, 0x0d, 0, 0, 0, 2}), &a, &b, &down, &ext));
  EXPECT_FALSE(down);
  EXPECT_TRUE(ext);
  EXPECT_FALSE(ParseKey(raw({20, 0x0d, 0, 0, 0}), &a, &b, &down, &ext));
}

TEST(Messages, PingIsEchoedWhateverItsLengthAndPongMustBeNine) {
  Bytes odd = raw({23, 1, 2, 3});
  EXPECT_EQ(Pong(odd), raw({5, 1, 2, 3}));
  EXPECT_EQ(Pong(raw({23})), raw({5}));
  int64_t t;
  EXPECT_FALSE(ParsePong(Pong(odd), &t));
  ASSERT_TRUE(ParsePong(Pong(Ping(123456789)), &t));
  EXPECT_EQ(t, 123456789);
}

TEST(Messages, TextMustBeValidUtf8) {
  std::string got = "untouched";
  EXPECT_TRUE(ParseText(raw({6}), &got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ParseText(Text(6, "h\xC3\xA9"), &got));
  EXPECT_EQ(got, "h\xC3\xA9");
  EXPECT_FALSE(ParseText(raw({6, 'a', 0xff}), &got));
  EXPECT_FALSE(ParseText(raw({}), &got));
}

TEST(Messages, InfoJsonRoundTripAndOrder) {
  Info info;
  info.Hostname = "desk";
  info.Displays = {{0, 1920, 1080, true, "DP-1"}, {1, 1280, 1024, false, "HDMI-1"}};
  info.Current = 1;
  info.AllowInput = true;
  info.Files = true;
  Bytes m = JSON(type::HostInfo, info);
  EXPECT_EQ(m[0], type::HostInfo);
  EXPECT_EQ(std::string(AsText(Msg(m).subspan(1))),
            R"({"version":1,"hostname":"desk","displays":[{"index":0,"w":1920,"h":1080,"primary":true,"name":"DP-1"},)"
            R"({"index":1,"w":1280,"h":1024,"primary":false,"name":"HDMI-1"}],"current":1,"allow_input":true,"files":true})");
  Info back;
  ASSERT_TRUE(ParseJSON(m, &back));
  EXPECT_EQ(back, info);

  info.Files = false;
  std::string body(AsText(Msg(JSON(type::HostInfo, info)).subspan(1)));
  EXPECT_EQ(body.find("files"), std::string::npos);

  for (std::string bad : {"", "{", "[]", R"({"hostname":5})", R"({"displays":{}})", R"({"displays":[{"w":"x"}]})",
                          R"({"current":99999999999})", R"({"allow_input":1})"}) {
    Bytes msg = Text(type::HostInfo, bad);
    Info out;
    EXPECT_FALSE(ParseJSON(msg, &out)) << bad;
  }
  Info out;
  EXPECT_TRUE(ParseJSON(Text(type::HostInfo, R"({"hostname":"x","extra":[1]})"), &out));
  EXPECT_EQ(out.Hostname, "x");
}

TEST(Messages, PointerFractions) {
  struct Case {
    float v;
    uint16_t want;
  } cases[] = {{-0.5f, 0}, {0.0f, 0}, {0.5f, 32768}, {1.0f, 65535}, {1.5f, 65535}, {0.25f, 16384}};
  for (const auto& c : cases) EXPECT_EQ(Fraction(c.v), c.want) << c.v;
  EXPECT_EQ(FromFraction(0, -1920, 1920), -1920);
  EXPECT_EQ(FromFraction(65535, -1920, 1920), -1);
  EXPECT_EQ(FromFraction(32768, 0, 1920), 959);
  EXPECT_EQ(FromFraction(65535, 100, 1), 100);
  EXPECT_EQ(FromFraction(65535, 100, 0), 100);
}

TEST(Messages, FileTypes) {
  EXPECT_FALSE(IsFile(raw({31})));
  EXPECT_TRUE(IsFile(raw({32})));
  EXPECT_TRUE(IsFile(raw({41, 0})));
  EXPECT_FALSE(IsFile(raw({42})));
  EXPECT_FALSE(IsFile(raw({})));
}

}  // namespace
}  // namespace qm::proto
