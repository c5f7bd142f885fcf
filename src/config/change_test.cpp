#include "config/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/syserror.h"
#include "config/testing.h"
#include "support/testuser.h"

namespace qm::config {
namespace {

using ChangeTest = SettingsTest;

Change password(std::string p) { return Change{std::move(p), std::nullopt}; }
Change input(bool on) { return Change{std::nullopt, on}; }

TEST(ChangeValidate, NeedsSomethingAndEightBytes) {
  struct Case {
    Change c;
    const char* want;  // empty: valid
  };
  const Case cases[] = {
      {Change{}, "there is nothing to change"},
      {password("1234567"), "use at least 8 characters"},
      {password(""), "use at least 8 characters"},
      {password("12345678"), ""},
      {password("\xF0\x9F\x98\x80\xE2\x82\xAC" "a"), ""},  // three characters, eight bytes
      {input(false), ""},
      {Change{std::string("short"), true}, "use at least 8 characters"},
  };
  for (const Case& k : cases) {
    Error e = k.c.Validate();
    EXPECT_EQ(e ? e.Message() : "", k.want) << (k.c.Password ? *k.c.Password : "(none)");
  }
  EXPECT_TRUE(Change{}.Validate().Is(ErrNothingToChange));
}

TEST_F(ChangeTest, TheRequestIsOneLineInKeyOrder) {
  EXPECT_EQ(*EncodeChange(input(false)), "{\"allow_input\":false}\n");
  std::string both = *EncodeChange(Change{std::string("new <password>"), true});
  ASSERT_TRUE(both.starts_with("{\"password\":\"dpapim:")) << both;
  EXPECT_TRUE(both.ends_with("\",\"allow_input\":true}\n")) << both;
  EXPECT_EQ(EncodeChange(Change{}).error().Message(), "there is nothing to change");
}

TEST_F(ChangeTest, WrittenRequestsReadBack) {
  const Change cases[] = {input(false), input(true), password("a password"), Change{std::string("pässwörd"), false}};
  for (const Change& c : cases) {
    std::string path = root_ / "change-1.json";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(WriteChange(fd, c));
    close(fd);
    auto back = ReadChange(path);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->Password, c.Password);
    EXPECT_EQ(back->AllowInput, c.AllowInput);
  }
}

TEST_F(ChangeTest, ReadingChecksWhatTheFileHolds) {
  const std::string pad(70000, ' ');
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // error prefix; empty for success
  };
  const Case cases[] = {
      {"an empty object", "{}", "there is nothing to change"},
      {"an empty password", "{\"password\": \"\"}", "there is nothing to change"},
      {"no JSON", "allow_input=true", "the change request is damaged: parse error"},
      {"an empty file", "", "the change request is damaged: "},
      {"over the limit", "{\"allow_input\": true," + pad + "}", "the change request is damaged: "},
      {"a list", "[true]", "the change request is damaged: json: the change request is not an object"},
      {"a wrong type", "{\"allow_input\": \"yes\"}", "the change request is damaged: json: allow_input: wrong type"},
      {"an unknown secret", "{\"password\": \"xyz\"}", "cannot unlock the new password: config: unknown secret encoding"},
      {"a short password", "{\"password\": \"plain:" + Base64Encode(AsBytes("short")) + "\"}",
       "use at least 8 characters"},
      {"trailing data", "{\"allow_input\": false}\n{\"allow_input\": true} and more", ""},
      {"a first value within the limit", "{\"allow_input\": false}" + pad, ""},
  };
  for (const Case& c : cases) {
    std::string path = root_ / "change.json";
    test::WriteFile(path, c.text);
    auto r = ReadChange(path);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Message();
      EXPECT_EQ(r->AllowInput, std::optional<bool>(false)) << c.what;
      EXPECT_FALSE(r->Password) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << c.what << ": " << r.error().Message();
    }
  }
}

TEST_F(ChangeTest, OnlyTheUsersOwnRegularFileIsRead) {
  std::string real = root_ / "change-real.json";
  test::WriteFile(real, "{\"allow_input\": true}");
  std::string link = root_ / "change-link.json";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(ErrnoOf(ReadChange(link).error()), ELOOP);

  std::string fifo = root_ / "change-fifo.json";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(ReadChange(fifo).error().Message().find("is not a regular file"), std::string::npos);
  EXPECT_TRUE(IsNotExist(ReadChange(root_ / "missing.json").error()));

  std::string why;
  auto other = test::EnsureTestUser(&why);
  if (!other) GTEST_SKIP() << why;
  ASSERT_EQ(chown(real.c_str(), other->uid, other->gid), 0);
  auto r = ReadChange(real);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("does not belong to the requesting user"), std::string::npos)
      << r.error().Message();
  // Named as the requesting user, the same file is read.
  r = ReadChange(real, other->uid);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AllowInput, std::optional<bool>(true));
}

TEST_F(ChangeTest, AUsersSealedPasswordOpensOnlyForThatUser) {
  std::string mine = root_ / "change-mine.json";
  test::WriteFile(mine, "{\"password\": \"" + sealed("for me only", false) + "\"}");
  auto r = ReadChange(mine);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Password, std::optional<std::string>("for me only"));

  std::string why;
  auto other = test::EnsureTestUser(&why);
  if (!other) GTEST_SKIP() << why;
  test::MakeUserHome(root_.path(), *other);
  std::string theirs = root_.path() + "/home/" + other->name + "/change.json";
  int rc = test::RunAsUser(*other, [&]() -> int {
    test::WriteFile(theirs, "{\"password\": \"" + *protect("their own pw", false) + "\"}");
    return ReadChange(theirs).ok() ? 0 : 1;
  });
  ASSERT_EQ(rc, 0);
  r = ReadChange(theirs, other->uid);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("cannot unlock the new password: data protection: key not valid"))
      << r.error().Message();
}

TEST_F(ChangeTest, ApplyingSetsBothOrNeither) {
  auto c = load(user_);
  ASSERT_TRUE(c);
  const std::string old = c->Password();
  EXPECT_TRUE(c->Apply(Change{}).Is(ErrNothingToChange));
  EXPECT_EQ(c->Apply(password("short")).Message(), "use at least 8 characters");

  {
    FileSizeLimit limit(64);
    EXPECT_EQ(ErrnoOf(c->Apply(Change{std::string("a new password"), false})), EFBIG);
  }
  EXPECT_EQ(c->Password(), old);
  EXPECT_TRUE(c->AllowInput());

  ASSERT_FALSE(c->Apply(Change{std::string("a new password"), false}));
  auto again = load(user_);
  EXPECT_EQ(again->Password(), "a new password");
  EXPECT_FALSE(again->AllowInput());
  ASSERT_FALSE(c->Apply(input(true)));
  EXPECT_EQ(load(user_)->Password(), "a new password");  // a field not given stays
}

TEST_F(ChangeTest, HasComparesOnlyTheGivenFields) {
  auto c = load(user_);
  ASSERT_FALSE(c->Apply(Change{std::string("password one"), true}));
  EXPECT_TRUE(c->Has(Change{}));
  EXPECT_TRUE(c->Has(input(true)));
  EXPECT_FALSE(c->Has(input(false)));
  EXPECT_TRUE(c->Has(Change{std::string("password one"), true}));
  EXPECT_FALSE(c->Has(Change{std::string("password two"), true}));
}

TEST_F(ChangeTest, ReloadTakesOnlyAGoodPassword) {
  auto c = load(user_);
  auto other = load(user_);
  ASSERT_FALSE(other->Apply(Change{std::string("elsewhere set"), false}));
  ASSERT_FALSE(c->Reload());
  EXPECT_EQ(c->Password(), "elsewhere set");
  EXPECT_FALSE(c->AllowInput());

  const std::string key = "plain:" + Base64Encode(c->Identity().Private);
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{\"private_key\": \"" + key + "\", \"password\": \"\", \"allow_input\": true}",
       "config file " + user_ + " has no access password"},
      {"{\"private_key\": \"" + key + "\", \"password\": \"bad\", \"allow_input\": true}",
       "cannot unlock the access password: config: unknown secret encoding"},
      {"{broken", "config file " + user_ + " is damaged: "},
  };
  for (const Case& k : cases) {
    write(user_, k.text);
    Error e = c->Reload();
    EXPECT_TRUE(e.Message().starts_with(k.want)) << e.Message();
    EXPECT_EQ(c->Password(), "elsewhere set");
    EXPECT_FALSE(c->AllowInput());
  }
  std::filesystem::remove(user_);
  EXPECT_TRUE(IsNotExist(c->Reload()));
}

}  // namespace
}  // namespace qm::config
