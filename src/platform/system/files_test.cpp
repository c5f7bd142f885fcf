#include "platform/system/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/system/restart.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  test::TempDir dir_;
};

TEST_F(FilesTest, RemovingATreeRemovesItsLinksAndNeverWhatTheyPointTo) {
  const std::string outside = path("outside"), tree = path("quillomar");
  fs::create_directories(outside + "/inner");
  WriteFile(outside + "/precious", "p");
  fs::create_directories(tree + "/a/b");
  WriteFile(tree + "/a/b/file", "f");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to-folder").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);
  ASSERT_FALSE(RemoveTree(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(test::ListTree(outside), (std::vector<std::string>{"inner", "precious"}));

  // The path itself a link: the link goes, the folder it names stays.
  ASSERT_EQ(symlink(outside.c_str(), path("link").c_str()), 0);
  ASSERT_FALSE(RemoveTree(path("link")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_TRUE(fs::exists(outside + "/precious"));
  EXPECT_FALSE(RemoveTree(path("never-there")));
}

TEST_F(FilesTest, AProgramFileThatRunsCannotBeDeletedButCanBeRenamed) {
  const std::string program = path("sleeper");
  fs::copy_file("/bin/sleep", program);
  test::Child running({program, "60"});
  ASSERT_TRUE(test::Eventually([&] { return FileInUse(program); }));
  Error e = DeleteFile(program);
  EXPECT_EQ(ErrnoOf(e), ETXTBSY) << e.Message();
  EXPECT_TRUE(fs::exists(program));
  // Moved aside it is still the running program.
  ASSERT_EQ(rename(program.c_str(), path("sleeper.old").c_str()), 0);
  EXPECT_TRUE(FileInUse(path("sleeper.old")));
  EXPECT_FALSE(FileInUse(program));
  running.Stop(SIGKILL);
  EXPECT_FALSE(FileInUse(path("sleeper.old")));
  EXPECT_FALSE(DeleteFile(path("sleeper.old")));
  EXPECT_TRUE(IsNotExist(DeleteFile(path("sleeper.old"))));
}

TEST_F(FilesTest, TheSeamMarksAFileInUseWithoutARunningProcess) {
  WriteFile(path("program"), "#!/bin/sh\n");
  SetInUseSeam([&](const std::string& p) { return p == path("program"); });
  EXPECT_EQ(ErrnoOf(DeleteFile(path("program"))), ETXTBSY);
  SetInUseSeam(nullptr);
  EXPECT_FALSE(DeleteFile(path("program")));
  // A link is deleted as a link.
  WriteFile(path("target"), "t");
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  EXPECT_FALSE(DeleteFile(path("link")));
  EXPECT_TRUE(fs::exists(path("target")));
}

class RestartTest : public FilesTest {
 protected:
  void SetUp() override { setenv(kRootVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(kRootVariable); }
};

TEST_F(RestartTest, TheRestartDeletesExactlyWhatWasRecorded) {
  const std::string box = path("box");
  fs::create_directories(box + "/empty");
  fs::create_directories(box + "/full");
  WriteFile(box + "/full/stays", "s");
  WriteFile(box + "/file", "f");
  WriteFile(box + "/odd\nname", "n");
  WriteFile(box + "/target", "t");
  WriteFile(box + "/not recorded", "n");
  ASSERT_EQ(symlink((box + "/target").c_str(), (box + "/link").c_str()), 0);
  const std::vector<std::string> recorded = {box + "/file", box + "/odd\nname", box + "/link", box + "/empty",
                                             box + "/full", box + "/never-there"};
  for (const auto& p : recorded) DeleteAtRestart(p);
  EXPECT_EQ(PendingRestartDeletes(), recorded);

  Error e = CarryOutRestartDeletes();
  EXPECT_NE(e.Message().find(box + "/full"), std::string::npos) << e.Message();  // not empty: it stays
  EXPECT_EQ(test::ListTree(box), (std::vector<std::string>{"full", "full/stays", "not recorded", "target"}));
  EXPECT_TRUE(PendingRestartDeletes().empty());
  EXPECT_FALSE(CarryOutRestartDeletes());  // nothing recorded: nothing to do
}

// A folder on a recorded path that was swapped since (for a link, by someone who may change the
// folder above it) leads the deletion nowhere; a folder of root's reached as recorded still
// gives up its entries.
TEST_F(RestartTest, ARecordActsOnlyInTheFolderItNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other owners";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *user);
  const std::string apps = path("apps"), victim = path("victim");
  fs::create_directories(apps + "/Quillomar");
  fs::create_directories(path("roots/Quillomar"));
  WriteFile(apps + "/Quillomar/quillomar.old-1", "a");
  WriteFile(path("roots/Quillomar/quillomar.old-1"), "r");
  fs::create_directories(victim);
  WriteFile(victim + "/quillomar.old-1", "root's own");
  DeleteAtRestart(apps + "/Quillomar/quillomar.old-1");
  DeleteAtRestart(path("roots/Quillomar/quillomar.old-1"));
  DeleteAtRestart(path("roots/Quillomar"));
  ASSERT_EQ(chown(apps.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(test::AsUser(*user, [&] {
              return std::string(rename((apps + "/Quillomar").c_str(), (apps + "/away").c_str()) == 0 &&
                                         symlink(victim.c_str(), (apps + "/Quillomar").c_str()) == 0
                                     ? "swapped"
                                     : strerror(errno));
            }),
            "swapped");
  Error e = CarryOutRestartDeletes();
  EXPECT_NE(e.Message().find(apps + "/Quillomar/quillomar.old-1"), std::string::npos) << e.Message();
  EXPECT_EQ(ReadFile(victim + "/quillomar.old-1"), "root's own");
  EXPECT_FALSE(fs::exists(path("roots/Quillomar")));
}

TEST_F(RestartTest, OnlyAdministratorsRecord) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *user);
  WriteFile(path("root-file"), "r");
  DeleteAtRestart(path("first"));
  std::string seen = test::AsUser(*user, [&] {
    DeleteAtRestart(path("root-file"));
    return std::to_string(PendingRestartDeletes().size());
  });
  EXPECT_EQ(seen, "0");  // the record is root's alone, not even readable
  EXPECT_EQ(PendingRestartDeletes(), std::vector<std::string>{path("first")});
}

}  // namespace
}  // namespace qm::platform
