// The rules of versions, installer names, manifests and keys, as tables.
#include <gtest/gtest.h>

#include "release/release.h"

namespace qm::release {
namespace {

TEST(Version, WhatIsAVersion) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"0.0.0", true},
      {"10.20.30", true},
      {"1.2.3-beta", true},
      {"1.2.3-rc.10", true},
      {"1.2.3-a-b.C9", true},
      {"1.2.3--", true},  // a pre-release of one dash
      {"9223372036854775807.0.0", true},  // the largest number that fits
      {"1.02.3", false},
      {"01.2.3", false},
      {"1.2.03", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"1.2.3-", false},  // a bare dash
      {"1.2.3-beta+build", false},
      {"1.2.3+build", false},
      {"1.2.3-ä", false},
      {"+1.2.3", false},
      {"-1.2.3", false},
      {"1..3", false},
      {"1.2.", false},
      {".2.3", false},
      {"1.2.3 ", false},
      {"", false},
      // Numbers that do not fit: refused, never wrapped.
      {"9223372036854775808.0.0", false},
      {"99999999999999999999.0.0", false},
      {"1.99999999999999999999.0", false},
      {"1.2.184467440737095516160", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersion(c.text), c.ok) << c.text;
}

TEST(Version, Order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.10", "1.2.9", true},
      {"1.2.9", "1.2.10", false},
      {"2.0.0", "1.99.99", true},
      {"1.3.0", "1.2.99", true},
      {"1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.3-beta", true},
      {"1.2.3-beta", "1.2.3", false},
      {"1.2.3-rc.2", "1.2.3-rc.10", true},  // pre-releases compare as bytes
      {"1.2.3-rc.10", "1.2.3-rc.2", false},
      {"1.2.3-beta", "1.2.3-beta", false},
      {"1.2.3-beta", "1.2.2", true},
      {"1.2.3", "1.02.3", true},  // any version is newer than one that is not
      {"0.0.0-a", "garbage", true},
      {"garbage", "1.2.3", false},
      {"garbage", "other", false},
      {"99999999999999999999.0.0", "1.2.3", false},  // too big: not a version
      {"1.2.3", "99999999999999999999.0.0", true},
      {"9223372036854775807.0.0", "9223372036854775806.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// The installer's name with this platform's executable suffix (none here).
TEST(InstallerName, Rules) {
  const std::string x(kExecutableSuffix);
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Quillomar-0.2.8" + x, true},
      {"Quillomar-setup-1" + x, true},
      {"Quillomar-1.2.3" + x, true},
      {"Quillomar-1.2.3-rc.1" + x, true},
      {"Quillomar-A" + x, true},
      {"Quillomar-" + x, false},       // nothing after the dash
      {"Quillomar-." + x, false},      // a dot right after the dash
      {"Quillomar--1" + x, false},     // a dash right after the dash
      {"Quillomar-1..2" + x, false},   // two dots in a row
      {"quillomar-1" + x, false},      // lower case
      {"QUILLOMAR-1" + x, false},
      {"Quillomar1" + x, false},
      {"dir/Quillomar-1" + x, false},  // folder parts
      {"Quillomar-1/x" + x, false},
      {"Quillomar-1\\x" + x, false},
      {"/Quillomar-1" + x, false},
      {"Quillomar-1 2" + x, false},
      {"Quillomar-1_2" + x, false},
      {"Quillomar-1" + x + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInstallerName(c.name), c.ok) << c.name;
}

TEST(InstallerName, NeedsThisPlatformsSuffix) {
#ifdef _WIN32
  EXPECT_FALSE(IsInstallerName("Quillomar-1.2.3"));
#else
  EXPECT_EQ(kExecutableSuffix, "");
  EXPECT_TRUE(IsInstallerName("Quillomar-1.2.3"));
#endif
}

TEST(Manifest, ChecksInOrder) {
  const Manifest good{"1.2.3", "Quillomar-1.2.3", 10, std::string(64, 'a'), {}, ""};
  EXPECT_FALSE(check(good));
  struct Case {
    void (*edit)(Manifest&);
    const char* text;
  } cases[] = {
      {[](Manifest& m) { m.Version = "1.2"; }, "release: \"1.2\" is not a version number"},
      {[](Manifest& m) { m.Version = "x\"\\\n"; }, "release: \"x\\\"\\\\\\n\" is not a version number"},
      // The version is checked first, then the name, then size and hash.
      {[](Manifest& m) { m.Version = ""; m.File = "bad"; m.Size = 0; }, "release: \"\" is not a version number"},
      {[](Manifest& m) { m.File = "../Quillomar-1"; m.Size = 0; }, "release: \"../Quillomar-1\" is not an installer's file name"},
      {[](Manifest& m) { m.Size = 0; }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.Size = -5; }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.SHA256 = ""; }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.SHA256 = std::string(64, 'A'); }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.SHA256 = std::string(63, 'a'); }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.SHA256 = std::string(65, 'a'); }, "release: the installer's size or hash is missing"},
      {[](Manifest& m) { m.SHA256 = std::string(63, 'a') + "g"; }, "release: the installer's size or hash is missing"},
  };
  for (const auto& c : cases) {
    Manifest m = good;
    c.edit(m);
    Error e = check(m);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e.Message(), c.text);
  }
}

TEST(PublicKeyText, Parsing) {
  const std::string key = Base64Encode(Bytes(32, 0xfb));  // "+/v7...": both of the alphabet's last two
  struct Case {
    std::string text;
    size_t bytes;  // 0: no key
    bool ok;
  } cases[] = {
      {"", 0, true},
      {" \t\n ", 0, true},
      {key, 32, true},
      {"  " + key + "\n", 32, true},
      {key.substr(0, 43), 0, false},  // padding missing
      {"AAAA", 0, false},             // 3 bytes
      {Base64Encode(Bytes(64, 1)), 0, false},
      {"-_v7" + key.substr(4), 0, false},  // the URL alphabet
      {"not base64 at all!", 0, false},
  };
  for (const auto& c : cases) {
    auto k = ParsePublicKey(c.text);
    EXPECT_EQ(k.ok(), c.ok) << c.text;
    if (k.ok()) {
      EXPECT_EQ(k->size(), c.bytes) << c.text;
    } else {
      EXPECT_EQ(k.error().Message(), "release: not a public key");
    }
  }
}

}  // namespace
}  // namespace qm::release
