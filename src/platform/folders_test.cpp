#include "platform/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/syserror.h"
#include "platform/session_user.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-folders-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv(kRootVariable, (root_ + "/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kRootVariable);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(RootFixture, EveryLocationMovesUnderTheRoot) {
  EXPECT_EQ(Root(), root_);
  EXPECT_EQ(*ProgramData(), root_ + "/var/lib");
  EXPECT_EQ(*ProgramFiles(), root_ + "/opt");
  EXPECT_EQ(TempDir(), root_ + "/tmp");
  EXPECT_EQ(StartMenuAllUsers(), root_ + "/usr/share/applications");
  auto me = CurrentUser();
  ASSERT_TRUE(me.ok());
  std::string home = root_ + "/home/" + me->name;
  EXPECT_EQ(me->home, home);
  // The XDG variables of the real system are ignored under a root.
  setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  EXPECT_EQ(*RoamingAppData(), home + "/.config");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*LocalAppData(), home + "/.local/share");
  EXPECT_EQ(*Downloads(), home + "/Downloads");
  EXPECT_EQ(*StartMenuUser(), home + "/.local/share/applications");
}

TEST_F(RootFixture, DownloadsFollowsTheUserFolderList) {
  auto me = CurrentUser();
  ASSERT_TRUE(me.ok());
  ASSERT_FALSE(MakeDirs(me->home + "/.config", 0700));
  std::ofstream(me->home + "/.config/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  EXPECT_EQ(*Downloads(), me->home + "/Fetched");
  // A folder outside the redirected home is not taken.
  std::ofstream(me->home + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  EXPECT_EQ(*Downloads(), me->home + "/Downloads");
}

TEST_F(RootFixture, MakeDirsCreatesParentsAndRefusesFiles) {
  std::string deep = root_ + "/a/b/c";
  ASSERT_FALSE(MakeDirs(deep, 0700));
  struct stat st{};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(MakeDirs(deep, 0700));  // existing is fine
  std::ofstream(root_ + "/file") << "x";
  Error e = MakeDirs(root_ + "/file/sub", 0700);
  ASSERT_TRUE(e);
  EXPECT_EQ(ErrnoOf(e), ENOTDIR);
}

// A root process acting for another user on a thread of that user's identity (an elevated step
// for the user who asked it): the process's HOME and XDG folders are root's, not that user's.
TEST(Folders, AThreadActingForAnotherUserFindsThatUsersFolders) {
  if (geteuid() != 0) GTEST_SKIP() << "acts as another user";
  std::string why;
  auto tu = test::EnsureTestUser(&why);
  if (!tu) GTEST_SKIP() << why;
  auto account = LookupUser(tu->uid);
  ASSERT_TRUE(account.ok());
  const char* oldHome = std::getenv("HOME");
  const std::string keep = oldHome ? oldHome : "";
  unsetenv(kRootVariable);
  setenv("HOME", "/root", 1);
  setenv("XDG_CONFIG_HOME", "/root/.config", 1);
  std::string home, roaming;
  Error e = RunAsUser(*account, [&]() -> Error {
    auto u = CurrentUser();
    if (u.ok()) home = u->home;
    roaming = RoamingAppData().value_or("(none)");
    return {};
  });
  // The process's own folders still follow its environment.
  EXPECT_EQ(CurrentUser()->home, "/root");
  EXPECT_EQ(RoamingAppData().value_or(""), "/root/.config");
  unsetenv("XDG_CONFIG_HOME");
  if (oldHome) {
    setenv("HOME", keep.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(home, account->home);
  EXPECT_EQ(roaming, account->home + "/.config");
}

}  // namespace
}  // namespace qm::platform
