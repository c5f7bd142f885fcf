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

#include "platform/held_folder.h"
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

bool ownName(const std::string& name) { return name == "quillomar" || name.rfind("quillomar.old-", 0) == 0; }

// Owner, group, mode and link count of a path, and the entries of its access lists.
std::string looks(const std::string& p) {
  struct stat st = statOf(p);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " x" +
         std::to_string(st.st_nlink) + " acl " + std::to_string(S_ISLNK(st.st_mode) ? 0 : entries(p, ACL_TYPE_ACCESS)) +
         "/" + std::to_string(S_ISDIR(st.st_mode) ? entries(p, ACL_TYPE_DEFAULT) : 0);
}

TEST_F(FolderSecurityTest, AUserGivenWriteThroughAnAccessListLosesItAndWhatIsMadeLaterInheritsTheBits) {
  fs::remove(folder_ + "/sub");
  test::WriteFile(folder_ + "/quillomar", "#!/bin/sh\n");
  test::WriteFile(folder_ + "/quillomar.old-1", "d");
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
  ASSERT_EQ(chmod((folder_ + "/quillomar").c_str(), 04777), 0);
  ASSERT_EQ(chmod((folder_ + "/quillomar.old-1").c_str(), 0666), 0);
  // Write for the account through the folder's lists (its owner bits alone say 0700).
  ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:" + user_->name + ":rwx", "-m", "d:u:" + user_->name + ":rwx",
                              folder_}).status, 0);
  EXPECT_EQ(asUser([&] { return close(open((folder_ + "/quillomar.old-2").c_str(), O_CREAT | O_WRONLY, 0644)); }),
            "done");
  // What the account made there is not root's or the folder owner's to take over.
  Error refused = SetFolderSecurity(folder_, rules(kProtected), ownName);
  ASSERT_TRUE(refused);
  ASSERT_NE(refused.As<InTheWay>(), nullptr) << refused.Message();
  EXPECT_EQ(refused.As<InTheWay>()->reason, "belongs to " + user_->name);
  EXPECT_EQ(statOf(folder_).st_mode & 07777, 0770u);  // the list's mask, as it was
  ASSERT_EQ(unlink((folder_ + "/quillomar.old-2").c_str()), 0);

  // Root's own folder and link in it, of names not the program's, stay as they are.
  fs::create_directories(folder_ + "/docs");
  ASSERT_EQ(chmod((folder_ + "/docs").c_str(), 0777), 0);
  ASSERT_EQ(symlink("/etc/hostname", (folder_ + "/to-etc").c_str()), 0);
  ASSERT_FALSE(SetFolderSecurity(folder_, rules(kProtected), ownName));
  EXPECT_EQ(statOf(folder_ + "/docs").st_mode & 07777, 0777u);
  EXPECT_TRUE(S_ISLNK(statOf(folder_ + "/to-etc").st_mode));

  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {{folder_, 040755}, {folder_ + "/quillomar", 0100755}, {folder_ + "/quillomar.old-1", 0100644}};
  for (const Want& w : wants) {
    struct stat st = statOf(w.path);
    EXPECT_EQ(st.st_mode, w.mode) << w.path;
    EXPECT_EQ(st.st_uid, 0u) << w.path;
    EXPECT_EQ(st.st_gid, 0u) << w.path;
    EXPECT_EQ(entries(w.path, ACL_TYPE_ACCESS), 3) << w.path;  // owner, group, others: nothing more
  }
  EXPECT_EQ(entries(folder_, ACL_TYPE_DEFAULT), 3);

  EXPECT_EQ(asUser([&] { return open((folder_ + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return open((folder_ + "/quillomar").c_str(), O_WRONLY); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return unlink((folder_ + "/quillomar").c_str()); }), "Permission denied");
  EXPECT_EQ(asUser([&] { return open((folder_ + "/quillomar.old-1").c_str(), O_WRONLY | O_TRUNC); }),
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

// A folder of the user's own with something in it that is not the program's own file to take:
// refused with what is in the way, and nothing changes, neither the folder nor what is in it nor
// what its links lead to.
TEST_F(FolderSecurityTest, WhatIsInTheWayRefusesTheFolderWithNothingChanged) {
  fs::remove(folder_ + "/sub");
  const std::string other = dir_ / "other";  // another user's world-writable notes
  fs::create_directories(other);
  test::WriteFile(other + "/notes.txt", "theirs");
  ASSERT_EQ(chown((other + "/notes.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((other + "/notes.txt").c_str(), 0666), 0);
  const std::string rootsFile = dir_ / "roots-file";  // root's, which everyone may write
  test::WriteFile(rootsFile, "root's");
  ASSERT_EQ(chmod(rootsFile.c_str(), 0666), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;  // puts the entry at the path
    std::string reason;                              // empty: not a name of the program's own
    bool users = true;                               // the entry then becomes the user's
  } cases[] = {
      {"quillomar.old-1", [&](const std::string& p) { ASSERT_EQ(link((other + "/notes.txt").c_str(), p.c_str()), 0); },
       "has other names too (a hard link)", false},
      {"quillomar", [&](const std::string& p) { ASSERT_EQ(symlink((other + "/notes.txt").c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"quillomar.old-2",
       [&](const std::string& p) {
         test::WriteFile(p, "x");
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       "belongs to " + AccountName(65534), false},
      {"quillomar", [&](const std::string& p) { fs::create_directories(p); }, "is not a plain file"},
      {"quillomar", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "is not a plain file"},
      {"notes.txt", [&](const std::string& p) { test::WriteFile(p, "mine"); }, ""},
      // Root's own file is root's already, but not with its other names.
      {"README", [&](const std::string& p) { ASSERT_EQ(link(rootsFile.c_str(), p.c_str()), 0); },
       "has other names too (a hard link)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.reason);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    test::WriteFile(folder_ + "/quillomar.old-9", "the user's own, which alone could be taken");
    const std::string entry = folder_ + "/" + c.name;
    c.place(entry);
    if (c.users) ASSERT_EQ(lchown(entry.c_str(), user_->uid, user_->gid), 0);
    own(folder_, 0777);
    own(folder_ + "/quillomar.old-9", 0666);
    ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:65534:rwx", folder_}).status, 0);
    const std::vector<std::string> paths{folder_, folder_ + "/quillomar.old-9", entry, other + "/notes.txt", rootsFile};
    std::vector<std::string> before;
    for (const std::string& p : paths) before.push_back(looks(p));

    for (int checkOnly = 0; checkOnly < 2; ++checkOnly) {
      Error e = checkOnly ? CheckTakeOver(folder_, ownName) : SetFolderSecurity(folder_, rules(kProtected), ownName);
      ASSERT_TRUE(e);
      const InTheWay* x = e.As<InTheWay>();
      ASSERT_NE(x, nullptr) << e.Message();
      EXPECT_EQ(x->path, entry);
      EXPECT_EQ(x->reason, c.reason);
      for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(looks(paths[i]), before[i]) << paths[i];
    }
    EXPECT_EQ(test::ReadFile(other + "/notes.txt"), "theirs");
  }
}

// Something put in the folder after it was first looked at, before it was locked: found when it
// is looked at again, and the folder is put back as it was (its owner, mode and access lists).
TEST_F(FolderSecurityTest, WhatCameMeanwhileIsFoundAndTheFolderIsPutBack) {
  fs::remove(folder_ + "/sub");
  test::WriteFile(folder_ + "/quillomar", "q");
  own(folder_, 0770);
  own(folder_ + "/quillomar", 0755);
  ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:65534:rwx", "-m", "d:u:65534:rx", folder_}).status, 0);
  const std::string folderBefore = looks(folder_), fileBefore = looks(folder_ + "/quillomar");
  int looked = 0;
  const std::string late = dir_ / "late";
  test::WriteFile(late, "elsewhere");
  ASSERT_EQ(chown(late.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(late.c_str(), 0666), 0);
  Error e = SetFolderSecurity(folder_, rules(kProtected), [&](const std::string& name) {
    // The first look ends at the one entry; before the second, a hard link arrives.
    if (++looked == 1) EXPECT_EQ(link(late.c_str(), (folder_ + "/quillomar.old-1").c_str()), 0);
    return ownName(name);
  });
  ASSERT_TRUE(e);
  ASSERT_NE(e.As<InTheWay>(), nullptr) << e.Message();
  EXPECT_EQ(e.As<InTheWay>()->path, folder_ + "/quillomar.old-1");
  EXPECT_EQ(looks(folder_), folderBefore);
  EXPECT_EQ(looks(folder_ + "/quillomar"), fileBefore);
  EXPECT_EQ(statOf(late).st_uid, 65534u);
  EXPECT_EQ(statOf(late).st_mode & 07777, 0666u);
}

TEST_F(FolderSecurityTest, WhatCannotBeExpressedOrIsNoFolderIsRefusedWithNothingChanged) {
  own(folder_, 0777);
  for (const char* sddl : {"D:P(A;OICI;FA;;;IU)", "D:P(A;;FA;;;SY)", "D:P(A;OICIIO;FA;;;SY)", "D:P(A;OI;FA;;;SY)"}) {
    EXPECT_TRUE(SetFolderSecurity(folder_, rules(sddl), ownName)) << sddl;
    EXPECT_EQ(statOf(folder_).st_uid, user_->uid) << sddl;
    EXPECT_EQ(statOf(folder_).st_mode & 07777, 0777u) << sddl;
  }
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  EXPECT_TRUE(SetFolderSecurity(link, rules(kProtected), ownName));
  test::WriteFile(dir_ / "file", "f");
  EXPECT_TRUE(SetFolderSecurity(dir_ / "file", rules(kProtected), ownName));
  EXPECT_EQ(statOf(folder_).st_uid, user_->uid);
}

}  // namespace
}  // namespace qm::platform
