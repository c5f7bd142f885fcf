#include "rendezvous/records.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "rendezvous/seal.h"

namespace qm::rendezvous {
namespace {

TEST(Records, WriteTheirFieldsInOrderAndLeaveOutEmptyOnes) {
  EXPECT_EQ(EncodeWire(Wire{}), R"({"t":""})");
  EXPECT_EQ(EncodeWire(Wire{.T = "sealed", .SID = "s", .K = "k", .C = "c", .D = "d"}),
            R"({"t":"sealed","sid":"s","k":"k","c":"c","d":"d"})");
  EXPECT_EQ(EncodeWire(Wire{.T = "key", .K = "k", .C = "c"}), R"({"t":"key","k":"k","c":"c"})");
  // The inner record always has its kind and sid.
  EXPECT_EQ(EncodeInner(Inner{.T = "reject", .Reason = "busy"}), R"({"t":"reject","sid":"","reason":"busy"})");
  EXPECT_EQ(EncodeInner(Inner{.T = "offer", .SID = "s", .To = "ID", .C = "c", .Name = "n", .Password = "p",
                              .SDP = "v=0\r\n", .Reason = "r"}),
            R"({"t":"offer","sid":"s","to":"ID","c":"c","name":"n","pw":"p","sdp":"v=0\r\n","reason":"r"})");
}

TEST(Records, RoundTripAnyText) {
  Inner in{.T = "answer", .SID = std::string(32, 'a'), .Name = "Zoë's \"laptop\"\n", .Password = "p\\w\t",
           .SDP = std::string("v=0\r\na=x:\x01\x7f") + std::string(70000, 'z')};
  auto back = DecodeInner(EncodeInner(in));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->Name, in.Name);
  EXPECT_EQ(back->Password, in.Password);
  EXPECT_EQ(back->SDP, in.SDP);
}

TEST(Records, DecodingRefusesWhatIsNotARecord) {
  for (const char* bad : {"", "{", "[]", "42", "null", "\"t\"", R"({"t":5})", R"({"t":"hello","sid":[]})",
                          R"({"c":{}})", R"({"t":"x"} trailing)", "{\"t\":\"\xff\"}"}) {
    EXPECT_FALSE(DecodeWire(bad).ok()) << bad;
    EXPECT_FALSE(DecodeInner(bad).ok()) << bad;
  }
  // Unknown fields and nulls are passed over.
  auto w = DecodeWire(R"({"t":"hello","sid":"abc","extra":[1,2],"c":null})");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->T, "hello");
  EXPECT_EQ(w->SID, "abc");
  EXPECT_EQ(w->C, "");
  // An unknown field nested past the JSON depth bound is refused, not built.
  std::string deep = R"({"t":"hello","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(DecodeWire(deep).ok());
  EXPECT_FALSE(DecodeInner(deep).ok());
}

TEST(Records, KeysAreExactly32BytesOfStandardBase64) {
  identity::Key k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  auto parsed = ParseKey(EncodeKey(k));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, k);
  std::string good = EncodeKey(k);
  std::string urlSafe = good;
  for (char& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  for (const std::string& bad :
       {std::string(), Base64Encode(Bytes(31, 1)), Base64Encode(Bytes(33, 1)), good.substr(0, good.size() - 1),
        good + "=", std::string(44, '*'), Base64Encode(Bytes(32, 0xfb)).replace(0, 1, "-")}) {
    EXPECT_FALSE(ParseKey(bad)) << bad;
  }
}

class Sealing : public ::testing::Test {
 protected:
  void SetUp() override {
    host = NewKeyPair();
    viewer = NewKeyPair();
    auto a = Precompute(viewer.Public, host.Private);
    auto b = Precompute(host.Public, viewer.Private);
    ASSERT_TRUE(a.ok() && b.ok());
    hostK = *a;
    viewerK = *b;
  }
  identity::Identity host, viewer;
  SharedKey hostK{}, viewerK{};
};

TEST_F(Sealing, BothSidesShareOneKeyAndEverySealIsFresh) {
  EXPECT_EQ(hostK, viewerK);
  Inner offer{.T = "offer", .SID = "s", .SDP = std::string(200000, 'q')};
  std::string a = SealInner(viewerK, offer), b = SealInner(viewerK, offer);
  EXPECT_NE(a, b);  // a new nonce every time
  auto opened = OpenInner(hostK, a);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->SDP, offer.SDP);
  // Standard base64 of nonce (24) + authenticator (16) + the JSON.
  auto raw = Base64Decode(a);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->size(), 40 + EncodeInner(offer).size());
}

TEST_F(Sealing, OpeningReportsWhatIsWrong) {
  const std::string malformed = "rendezvous: malformed sealed message";
  const std::string shut = "rendezvous: sealed message does not open";
  std::string good = Seal(viewerK, "{}");
  Bytes tampered = *Base64Decode(good);
  tampered.back() ^= 1;
  identity::Identity stranger = NewKeyPair();
  SharedKey otherK = *Precompute(stranger.Public, host.Private);
  struct Case {
    const char* what;
    std::string sealed;
    const SharedKey* key;
    std::string want;
  } cases[] = {
      {"not base64", "not base64!", &hostK, malformed},
      {"empty", "", &hostK, malformed},
      {"39 bytes", Base64Encode(Bytes(39, 0)), &hostK, malformed},
      {"40 zero bytes", Base64Encode(Bytes(40, 0)), &hostK, shut},
      {"tampered", Base64Encode(tampered), &hostK, shut},
      {"another key", good, &otherK, shut},
  };
  for (const auto& c : cases) {
    auto r = Open(*c.key, c.sealed);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), c.want) << c.what;
  }
  // A box that opens but holds no record fails with the decoding error.
  auto notJSON = OpenInner(hostK, Seal(viewerK, "not json"));
  ASSERT_FALSE(notJSON.ok());
  EXPECT_NE(notJSON.error().Message(), shut);
}

TEST_F(Sealing, LowOrderPeerKeyGivesNoSharedKey) {
  identity::Key zero{};
  EXPECT_FALSE(Precompute(zero, host.Private).ok());
}

}  // namespace
}  // namespace qm::rendezvous
