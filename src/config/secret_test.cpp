#include "config/secret.h"

#include "base/bytes.h"
#include "config/testing.h"
#include "platform/system/dataprotect.h"

namespace qm::config {
namespace {

using SecretTest = SettingsTest;

TEST_F(SecretTest, StoredFormsRead) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain:" + Base64Encode(AsBytes("abc")), "abc"},
      {"plain:", ""},
      {"dpapi:", ""},
      {"dpapim:", ""},
      {sealed("user secret", false), "user secret"},
      {sealed("shared secret", true), "shared secret"},
  };
  for (const Case& c : cases) {
    auto r = unprotect(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
    EXPECT_EQ(AsText(*r), c.want) << c.text;
  }
}

TEST_F(SecretTest, WritingNamesTheScopeAndEmptyStaysEmpty) {
  EXPECT_EQ(*protect("", false), "");
  EXPECT_EQ(*protect("", true), "");
  std::string user = sealed("pw", false), machine = sealed("pw", true);
  EXPECT_TRUE(user.starts_with("dpapi:") && !user.starts_with("dpapim:")) << user;
  EXPECT_TRUE(machine.starts_with("dpapim:")) << machine;
  // Sealed twice, the texts differ and both open.
  std::string again = sealed("pw", false);
  EXPECT_NE(user, again);
  EXPECT_EQ(AsText(*unprotect(again)), "pw");
}

TEST_F(SecretTest, TheBlobNotThePrefixNamesTheScope) {
  // A machine blob under the user prefix still opens with the machine key.
  std::string machine = sealed("shared", true);
  std::string relabelled = "dpapi:" + machine.substr(std::string("dpapim:").size());
  EXPECT_EQ(AsText(*unprotect(relabelled)), "shared");
  // "dpapim:" is never read as "dpapi:" followed by "m:" (which would be bad base64).
  ASSERT_TRUE(unprotect(machine).ok());
}

TEST_F(SecretTest, BadFormsFail) {
  std::string blob = sealed("x", false).substr(6);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"secret:" + blob, "config: unknown secret encoding"},
      {blob, "config: unknown secret encoding"},
      {"DPAPI:" + blob, "config: unknown secret encoding"},
      {"plain:YWJj!", "illegal base64 data"},
      {"dpapi:not base64", "illegal base64 data"},
      {"dpapi:" + Base64Encode(AsBytes("not a blob at all, but long enough to look like one")),
       "data protection: the data is invalid"},
  };
  for (const Case& c : cases) {
    auto r = unprotect(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.text << ": " << r.error().Message();
  }
  EXPECT_TRUE(unprotect("x:y").error().Is(ErrUnknownSecretEncoding));
}

}  // namespace
}  // namespace qm::config
