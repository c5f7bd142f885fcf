#include "config/fileformat.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

// Every key, with the omit rules inside peers and ICE servers and the writer's escaping.
const char* kFull = R"({
  "version": 1,
  "private_key": "dpapi:S0VZ",
  "password": "dpapi:UFc=",
  "allow_remote": true,
  "allow_input": false,
  "device_name": "Lab \u003cone\u003e \u0026 co \u2028 ü",
  "peers": [
    {
      "name": "Desk",
      "id": "ABCDEFGHJKMNPQRSTVWX",
      "password": "dpapi:cGVlcg==",
      "modified": 1700000000
    },
    {
      "name": "",
      "id": "0123456789ABCDEFGHJK"
    }
  ],
  "brokers": [
    "ssl://a.example:8883",
    "wss://b.example/mqtt?x=1\u0026y=2"
  ],
  "ice_servers": [
    {
      "urls": [
        "stun:s.example:3478"
      ]
    },
    {
      "urls": [
        "turn:t.example:3478"
      ],
      "username": "u",
      "credential": "c"
    }
  ],
  "theme": "dark",
  "account": {
    "email": "a@example.com",
    "token": "dpapi:VE9L",
    "vault_key": "dpapi:S0VZUw=="
  },
  "hide_account_prompt": true,
  "sync": {
    "version": 42,
    "base": {
      "0123456789ABCDEFGHJK": "d2",
      "ABCDEFGHJKMNPQRSTVWX": "d1"
    }
  }
})";

fileFormat full() {
  fileFormat f;
  f.privateKey = "dpapi:S0VZ";
  f.password = "dpapi:UFc=";
  f.allowRemote = true;
  f.deviceName = "Lab <one> & co \u2028 ü";
  f.peers = {{"Desk", "ABCDEFGHJKMNPQRSTVWX", "dpapi:cGVlcg==", 1700000000}, {"", "0123456789ABCDEFGHJK", "", 0}};
  f.brokers = {"ssl://a.example:8883", "wss://b.example/mqtt?x=1&y=2"};
  f.iceServers = {{{"stun:s.example:3478"}, "", ""}, {{"turn:t.example:3478"}, "u", "c"}};
  f.theme = "dark";
  f.account = fileAccount{"a@example.com", "dpapi:VE9L", "dpapi:S0VZUw=="};
  f.hideAccountPrompt = true;
  f.sync = fileSync{42, {{"ABCDEFGHJKMNPQRSTVWX", "d1"}, {"0123456789ABCDEFGHJK", "d2"}}};
  return f;
}

TEST(FileFormat, AFullFileRoundTripsByteForByte) {
  EXPECT_EQ(encodeFile(full()), kFull);
  auto back = decodeFile(kFull);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->deviceName, full().deviceName);
  back->version = 1;
  EXPECT_EQ(encodeFile(*back), kFull);
}

TEST(FileFormat, TheSmallestFileOmitsEverythingOptional) {
  fileFormat f;
  f.privateKey = "k";
  f.password = "p";
  f.allowInput = true;
  f.deviceName = "pc";
  EXPECT_EQ(encodeFile(f), R"({
  "version": 1,
  "private_key": "k",
  "password": "p",
  "allow_remote": false,
  "allow_input": true,
  "device_name": "pc",
  "peers": null
})");
}

TEST(FileFormat, ReadingIgnoresUnknownKeysAndFillsMissingOnes) {
  auto f = decodeFile(R"({"extra": {"deep": [1, 2]}, "device_name": "x", "peers": [null]})");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->deviceName, "x");
  EXPECT_EQ(f->privateKey, "");
  EXPECT_FALSE(f->allowInput);
  ASSERT_EQ(f->peers.size(), 1u);
  EXPECT_FALSE(f->account);
  EXPECT_FALSE(f->sync);
  EXPECT_TRUE(decodeFile("null").ok());
}

TEST(FileFormat, DamagedTextFailsWithTheDecodersWords) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{\"version\": 1", "unexpected end of input"},
      {"{} trailing", "expected end of input"},
      {"[]", "not an object"},
      {R"({"allow_input": "yes"})", "json: allow_input: wrong type"},
      {R"({"peers": {}})", "json: peers: wrong type"},
      {R"({"peers": [{"modified": 1.5}]})", "json: modified: wrong type"},
      {R"({"brokers": [1]})", "json: brokers: wrong type"},
      {R"({"ice_servers": [{"urls": "stun:x"}]})", "json: urls: wrong type"},
      {R"({"sync": {"base": {"id": 3}}})", "json: base: wrong type"},
      {R"({"account": "x"})", "json: account: wrong type"},
  };
  for (const Case& c : cases) {
    auto f = decodeFile(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_NE(f.error().Message().find(c.want), std::string::npos) << c.text << ": " << f.error().Message();
    EXPECT_EQ(f.error().Message().find("[json.exception"), std::string::npos) << f.error().Message();
  }
}

TEST(FileFormat, FirstValueOnlyIgnoresWhatFollows) {
  auto j = parseJSONText(R"({"a": 1} {"b": 2} garbage)", true);
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_EQ(j->dump(), R"({"a":1})");
  EXPECT_FALSE(parseJSONText(R"({"a": 1} x)", false).ok());
}

}  // namespace
}  // namespace qm::config
