#include "platform/system/folder_security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

// Full access for the system and administrators, read and execute for users, inherited.
constexpr const char* kProtected = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICI;0x1200a9;;;AU)";

std::vector<AccessRule> rules(const char* sddl) {
  auto sd = ParseSDDL(sddl);
  EXPECT_TRUE(sd.ok() && sd->Dacl) << sddl;
  return sd.ok() && sd->Dacl ? *sd->Dacl : std::vector<AccessRule>{};
}

struct stat statOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The number of entries of a list, -1 when it cannot be read.
int entries(const std::string& path, acl_type_t type) {
  acl_t acl = acl_get_file(path.c_str(), type);
  if (!acl) return -1;
  int n = acl_entries(acl);
  acl_free(acl);
  return n;
}

class FolderSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    user_ = test::EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    test::MakeUserHome(dir_.path(), *user_);
    folder_ = dir_ / "Apps/Quillomar";
    fs::create_directories(folder_ + "/sub");
  }
  void own(const std::string& p, mode_t mode) {
    ASSERT_EQ(lchown(p.c_str(), user_->uid, user_->gid), 0) << p;
    if (!fs::is_symlink(p)) {
      ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
    }
  }
  // What the test account manages to do to `p`: "created", "written", "removed" or the failure.
  std::string asUser(const std::function<int()>& step) {
    return test::AsUser(*user_, [&] { return step() == 0 ? std::string("done") : std::string(strerror(errno)); });
  }

  test::TempDir dir_;
  std::optional<test::TestUser> user_;
  std::string folder_;
};

TEST_F(FolderSecurityTest, AUserGivenWriteThroughAnAccessListLosesItAndWhatIsMadeLaterInheritsTheBits) {
  const std::string outside = dir_ / "outside";
  test::WriteFile(folder_ + "/quillomar", "#!/bin/sh\n");
  test::WriteFile(folder_ + "/sub/data", "d");
  test::WriteFile(outside, "o");
  ASSERT_EQ(symlink(outside.c_str(), (folder_ + "/to-outside").c_str()), 0);
  own(folder_, 0700);
  own(folder_ + "/sub", 0777);
  own(folder_ + "/quillomar", 04777);
  own(folder_ + "/sub/data", 0666);
  own(outside, 0666);
  own(folder_ + "/to-outside", 0);
  // Write for the account through the folder's lists (its owner bits alone say 0700).
  own(folder_, 0);
  ASSERT_EQ(chown(folder_.c_str(), 0, 0), 0);
  ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:" + user_->name + ":rwx", "-m", "d:u:" + user_->name + ":rwx",
                              folder_}).status, 0);
  EXPECT_EQ(asUser([&] { return close(open((folder_ + "/mine").c_str(), O_CREAT | O_WRONLY, 0644)); }), "done");

  ASSERT_FALSE(SetFolderSecurity(folder_, rules(kProtected)));

  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {{folder_, 040755}, {folder_ + "/sub", 040755}, {folder_ + "/quillomar", 0100755},
               {folder_ + "/sub/data", 0100644}, {folder_ + "/mine", 0100644}};
  for (const Want& w : wants) {
    struct stat st = statOf(w.path);
    EXPECT_EQ(st.st_mode, w.mode) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
    EXPECT_EQ(st.st_gid, 0u) << w.path;
    EXPECT_EQ(entries(w.path, ACL_TYPE_ACCESS), 3) << w.path;  // owner, group, others: nothing more
  }
  EXPECT_EQ(entries(folder_, ACL_TYPE_DEFAULT), 3);
  EXPECT_EQ(entries(folder_ + "/sub", ACL_TYPE_DEFAULT), 3);
  // The link is root's; what it points to is untouched.
  EXPECT_EQ(statOf(folder_ + "/to-outside").st_uid, 0u);
  EXPECT_EQ(statOf(outside).st_uid, user_->uid);
  EXPECT_EQ(statOf(outside).st_mode & 07777, 0666u);

  EXPECT_EQ(asUser([&] { return open((folder_ + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return open((folder_ + "/quillomar").c_str(), O_WRONLY); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return unlink((folder_ + "/quillomar").c_str()); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return open((folder_ + "/sub/data").c_str(), O_WRONLY | O_TRUNC); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return rename((folder_ + "/sub").c_str(), (folder_ + "/moved").c_str()); }),
            "Permission denied");
  EXPECT_EQ(asUser([&] { return close(open((folder_ + "/quillomar").c_str(), O_RDONLY)); }), "done");

  // Made later, whatever its maker's umask: the folder's default list decides.
  mode_t old = umask(0);
  int fd = open((folder_ + "/later").c_str(), O_CREAT | O_WRONLY, 0666);
  umask(old);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(statOf(folder_ + "/later").st_mode & 07777, 0644u);
}

TEST_F(FolderSecurityTest, WhatCannotBeExpressedOrIsNoFolderIsRefusedWithNothingChanged) {
  own(folder_, 0777);
  for (const char* sddl : {"D:P(A;OICI;FA;;;IU)", "D:P(A;;FA;;;SY)", "D:P(A;OICIIO;FA;;;SY)", "D:P(A;OI;FA;;;SY)"}) {
    EXPECT_TRUE(SetFolderSecurity(folder_, rules(sddl))) << sddl;
    EXPECT_EQ(statOf(folder_).st_uid, user_->uid) << sddl;
    EXPECT_EQ(statOf(folder_).st_mode & 07777, 0777u) << sddl;
  }
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(SetFolderSecurity(link, rules(kProtected)));
  test::WriteFile(dir_ / "file", "f");
  EXPECT_TRUE(SetFolderSecurity(dir_ / "file", rules(kProtected)));
  EXPECT_EQ(statOf(folder_).st_uid, user_->uid);
}

}  // namespace
}  // namespace qm::platform
