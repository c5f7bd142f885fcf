#include "platform/system/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

constexpr const char* kKey = "Software\\Vendor\\Uninstall\\App";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(kRootVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(kRootVariable); }

  std::unique_ptr<RegKey> create(const std::string& path = kKey) {
    auto k = RegKey::Create(RegRoot::LocalMachine, path);
    EXPECT_TRUE(k.ok()) << k.error().Message();
    return k.ok() ? std::move(*k) : nullptr;
  }
  test::TempDir dir_;
};

TEST_F(RegistryTest, ValuesKeepTheirTypeAndNamesIgnoreLetterCase) {
  auto k = create();
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->SetString("DisplayName", "App"));
  ASSERT_FALSE(k->SetNumber("NoModify", 1));
  ASSERT_FALSE(k->SetString("Path", "C:\\with \"quotes\"\nand a line"));
  ASSERT_FALSE(k->SetString("displayname", "App 2"));  // the same value

  auto again = RegKey::Open(RegRoot::LocalMachine, "software\\VENDOR\\uninstall\\app");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ((*again)->GetString("DISPLAYNAME").value_or("?"), "App 2");
  EXPECT_EQ((*again)->GetNumber("NoModify").value_or(0), 1u);
  EXPECT_EQ((*again)->GetString("Path").value_or("?"), "C:\\with \"quotes\"\nand a line");
  EXPECT_FALSE((*again)->GetString("NoModify").ok());  // a number, not a text
  EXPECT_FALSE((*again)->GetNumber("Path").ok());
  EXPECT_TRUE(IsNotExist((*again)->GetString("Missing").error()));
  auto all = (*again)->Values();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at("displayname").Type, RegType::String);
  EXPECT_EQ(all->at("NoModify").Type, RegType::Number);
  // One folder per key below the root key's.
  EXPECT_TRUE(std::filesystem::is_regular_file(
      dir_.path() + "/var/lib/registry/HKEY_LOCAL_MACHINE/software/vendor/uninstall/app/values.json"));
}

// A text is kept exactly or not at all: one that is not UTF-8 would come back changed (a folder
// name with a Latin-1 letter, registered and then never found again).
TEST_F(RegistryTest, ATextThatIsNotUtf8IsRefusedNotChanged) {
  auto k = create();
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->SetString("InstallLocation", "/opt/caf\xC3\xA9"));
  Error e = k->SetString("InstallLocation", "/opt/caf\xE9");
  EXPECT_EQ(e.Message(), "registry: the text for InstallLocation is not valid UTF-8");
  EXPECT_TRUE(k->SetString("caf\xE9", "x"));
  EXPECT_EQ(k->GetString("InstallLocation").value_or("?"), "/opt/caf\xC3\xA9");  // as it was
  EXPECT_EQ(k->Values().value_or({}).size(), 1u);
}

TEST_F(RegistryTest, KeyNamesCannotLeaveTheirKey) {
  // Dots, slashes and the like are only names: each stays one key below its parent.
  for (const char* path : {"Software\\..", "Software\\.", "Software\\a/b", "Software\\values.json", "Software\\%2e"}) {
    auto k = create(path);
    ASSERT_TRUE(k) << path;
    ASSERT_FALSE(k->SetString("v", path)) << path;
    EXPECT_EQ(std::filesystem::path(k->Folder()).parent_path().string(),
              dir_.path() + "/var/lib/registry/HKEY_LOCAL_MACHINE/software") << path;
  }
  for (const char* path : {"Software\\..", "Software\\%2e", "Software\\."}) {
    EXPECT_EQ((*RegKey::Open(RegRoot::LocalMachine, path))->GetString("v").value_or("?"), path);
  }
  for (const char* bad : {"", "Software\\", "\\Software", "Software\\\\x"}) {
    EXPECT_FALSE(RegKey::Create(RegRoot::LocalMachine, bad).ok()) << bad;
  }
}

TEST_F(RegistryTest, DeletingAKey) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(create(std::string(kKey) + "\\Sub"));
  // A key with keys below it stays.
  Error e = DeleteRegKey(RegRoot::LocalMachine, kKey);
  EXPECT_TRUE(e);
  EXPECT_TRUE(RegKey::Open(RegRoot::LocalMachine, kKey).ok());
  EXPECT_FALSE(DeleteRegKey(RegRoot::LocalMachine, std::string(kKey) + "\\SUB"));
  ASSERT_FALSE((*RegKey::Open(RegRoot::LocalMachine, kKey))->SetString("x", "y"));
  EXPECT_FALSE(DeleteRegKey(RegRoot::LocalMachine, kKey));
  EXPECT_TRUE(IsNotExist(RegKey::Open(RegRoot::LocalMachine, kKey).error()));
  EXPECT_TRUE(IsNotExist(DeleteRegKey(RegRoot::LocalMachine, kKey)));
  EXPECT_TRUE(RegKey::Open(RegRoot::LocalMachine, "Software\\Vendor").ok());  // the keys above stay
}

TEST_F(RegistryTest, ADamagedValuesFileIsAFailureNotAnEmptyKey) {
  auto k = create();
  ASSERT_TRUE(k);
  for (const char* text : {"{", "{\"a\":1}", "[{\"name\":\"x\",\"type\":\"REG_BINARY\",\"data\":1}]",
                           "[{\"name\":\"x\",\"type\":\"REG_DWORD\",\"data\":4294967296}]",
                           "[{\"name\":\"x\",\"type\":\"REG_SZ\",\"data\":7}]"}) {
    test::WriteFile(k->Folder() + "/values.json", text);
    auto v = k->GetString("x");
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_NE(v.error().Message().find("is damaged"), std::string::npos) << text;
    EXPECT_TRUE(k->SetString("y", "z")) << text;  // nothing is written over what cannot be read
  }
}

TEST_F(RegistryTest, AStandardUserReadsTheMachineKeysButCannotChangeThem) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *user);
  auto k = create();
  ASSERT_TRUE(k);
  ASSERT_FALSE(k->SetString("DisplayName", "App"));
  std::string seen = test::AsUser(*user, [] {
    auto k = RegKey::Open(RegRoot::LocalMachine, kKey);
    if (!k.ok()) return k.error().Message();
    std::string out = (*k)->GetString("DisplayName").value_or("?");
    out += IsPermissionError((*k)->SetString("DisplayName", "Mine")) ? " set refused" : " set allowed";
    out += IsPermissionError(RegKey::Create(RegRoot::LocalMachine, "Software\\Mine").error()) ? ", create refused"
                                                                                             : ", create allowed";
    out += IsPermissionError(DeleteRegKey(RegRoot::LocalMachine, kKey)) ? ", delete refused" : ", delete allowed";
    return out;
  });
  EXPECT_EQ(seen, "App set refused, create refused, delete refused");
  EXPECT_EQ(k->GetString("DisplayName").value_or("?"), "App");
}

}  // namespace
}  // namespace qm::platform
