// Verifying notices: the signature over the exact signed text, then the manifest's fields.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/rfc3339.h"
#include "release/publish.h"
#include "release/release.h"

namespace qm::release {
namespace {

class NoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = NewKeyPair();
    ASSERT_TRUE(k.ok()) << k.error().Message();
    key_ = *k;
    auto pub = ParsePublicKey(key_.Public);
    ASSERT_TRUE(pub.ok());
    pub_ = *pub;
  }

  static Manifest manifest() {
    Manifest m;
    m.Version = "1.4.0";
    m.File = "Quillomar-1.4.0" + std::string(kExecutableSuffix);
    m.Size = 123456;
    m.SHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    m.Released = *ParseRFC3339("2025-03-04T05:06:07Z");
    m.Notes = "Faster pictures.\nFixes.";
    return m;
  }

  std::string sign(std::string_view text) {
    auto n = SignText(key_.Seed, text);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : "";
  }

  KeyPair key_;
  Bytes pub_;
};

TEST_F(NoticeTest, SignedNoticeGivesItsManifest) {
  auto notice = SignNotice(key_.Seed, manifest());
  ASSERT_TRUE(notice.ok()) << notice.error().Message();
  auto m = Verify(pub_, *notice);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(*m, manifest());

  // Without notes the field is left out and reads back empty.
  Manifest plain = manifest();
  plain.Notes.clear();
  auto n2 = SignNotice(key_.Seed, plain);
  ASSERT_TRUE(n2.ok());
  auto env = ParseJSON(*n2);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ((*env)["signed"].get<std::string>().find("notes"), std::string::npos);
  auto m2 = Verify(pub_, *n2);
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(*m2, plain);
}

TEST_F(NoticeTest, AnyChangedByteOfTheSignedTextIsNotSigned) {
  auto notice = SignNotice(key_.Seed, manifest());
  ASSERT_TRUE(notice.ok());
  auto env = ParseJSON(*notice);
  ASSERT_TRUE(env.ok());
  const std::string text = (*env)["signed"].get<std::string>();
  for (size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    changed[i] = changed[i] == '1' ? '2' : '1';
    Json tampered = *env;
    tampered["signed"] = changed;
    auto m = Verify(pub_, DumpJSON(tampered));
    ASSERT_FALSE(m.ok()) << "byte " << i;
    EXPECT_EQ(m.error(), ErrNotSigned) << "byte " << i;
    EXPECT_EQ(m.error().Message(), "release: the release notice is not signed by Quillomar");
  }
}

TEST_F(NoticeTest, AnotherKeysNoticeIsNotSigned) {
  auto other = NewKeyPair();
  ASSERT_TRUE(other.ok());
  auto notice = SignNotice(other->Seed, manifest());
  ASSERT_TRUE(notice.ok());
  auto m = Verify(pub_, *notice);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), ErrNotSigned);
}

TEST_F(NoticeTest, GoodSignatureOverABadManifestGivesTheCheck) {
  struct Case {
    std::string signedText;
    std::string err;
  } cases[] = {
      {R"({"version":"1.2","file":"Quillomar-1","size":1,"sha256":")" + std::string(64, 'a') + R"("})",
       "release: \"1.2\" is not a version number"},
      {R"({"version":"1.2.3","file":"Quillomar-../x","size":1,"sha256":")" + std::string(64, 'a') + R"("})",
       "release: \"Quillomar-../x\" is not an installer's file name"},
      {R"({"version":"1.2.3","file":"Quillomar-1","sha256":")" + std::string(64, 'a') + R"("})",
       "release: the installer's size or hash is missing"},
      {R"({"version":"99999999999999999999.0.0","file":"Quillomar-1","size":1})",
       "release: \"99999999999999999999.0.0\" is not a version number"},
      // Not a manifest at all: not valid.
      {R"([1,2])", "release: the release notice is not valid"},
      {R"({"version":1})", "release: the release notice is not valid"},
      {R"({"version":"1.2.3","size":1.5})", "release: the release notice is not valid"},
      {R"({"version":"1.2.3","size":"1"})", "release: the release notice is not valid"},
      {R"({"version":"1.2.3","size":99999999999999999999})", "release: the release notice is not valid"},
      {R"({"version":"1.2.3","released":"yesterday"})", "release: the release notice is not valid"},
      {R"({"version":"1.2.3"} trailing)", "release: the release notice is not valid"},
  };
  for (const auto& c : cases) {
    auto m = Verify(pub_, sign(c.signedText));
    ASSERT_FALSE(m.ok()) << c.signedText;
    EXPECT_EQ(m.error().Message(), c.err) << c.signedText;
  }
}

TEST_F(NoticeTest, EnvelopesThatAreNotNotices) {
  const std::string good = *SignNotice(key_.Seed, manifest());
  auto env = *ParseJSON(good);
  const std::string sig = env["signature"].get<std::string>();
  const std::string text = env["signed"].get<std::string>();
  struct Case {
    std::string notice;
    Error err;
  } cases[] = {
      {"", ErrNotValid},
      {"not json", ErrNotValid},
      {"[]", ErrNotValid},
      {R"({"signature":")" + sig + R"("})", ErrNotValid},                // nothing signed
      {R"({"signed":"","signature":")" + sig + R"("})", ErrNotValid},    // empty signed text
      {DumpJSON(Json{{"signed", 5}, {"signature", sig}}), ErrNotValid},  // a number, not a text
      {DumpJSON(Json{{"signed", text}}), ErrNotSigned},                  // no signature
      {DumpJSON(Json{{"signed", text}, {"signature", "%%%"}}), ErrNotSigned},
      {DumpJSON(Json{{"signed", text}, {"signature", sig.substr(0, 40)}}), ErrNotSigned},
      {DumpJSON(Json{{"signed", text}, {"signature", Base64Encode(Bytes(64, 0))}}), ErrNotSigned},
      {good.substr(0, good.size() - 1), ErrNotValid},  // cut off
  };
  for (const auto& c : cases) {
    auto m = Verify(pub_, c.notice);
    ASSERT_FALSE(m.ok()) << c.notice;
    EXPECT_EQ(m.error(), c.err) << c.notice << ": " << m.error().Message();
  }
}

TEST_F(NoticeTest, WithoutAKeyNothingIsChecked) {
  const std::string good = *SignNotice(key_.Seed, manifest());
  for (const Bytes& key : {Bytes{}, Bytes(31, 1), Bytes(33, 1)}) {
    auto m = Verify(key, good);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().Message(), "release: no key to check release notices with");
  }
}

TEST_F(NoticeTest, PublishingRefusesWhatCopiesWouldRefuse) {
  Manifest m = manifest();
  m.File = "setup.exe";
  auto n = SignNotice(key_.Seed, m);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "release: \"setup.exe\" is not an installer's file name");
  m = manifest();
  m.Size = kMaxInstaller + 1;
  EXPECT_FALSE(SignNotice(key_.Seed, m).ok());
}

}  // namespace
}  // namespace qm::release
