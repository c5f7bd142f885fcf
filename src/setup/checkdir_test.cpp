#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/held_folder.h"
#include "platform/system/volumes.h"
#include "setup/internal.h"
#include "setup/setup.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::setup {
namespace {

namespace fs = std::filesystem;

const std::string kFull = "give the folder in full, starting with /, such as /opt/Quillomar";
const std::string kDrive = "choose a folder, not a whole drive";
const std::string kOthers = "that folder has other things in it. Choose an empty folder, or a new one";

class CheckDirTest : public ::testing::Test {
 protected:
  // A standard user's own temporary folder fails the rule for the folders above (below).
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the folders above an install folder must be root's";
  }
  void TearDown() override { platform::SetVolumeSeam(nullptr); }
  std::string check(const std::string& text) {
    Error e = CheckDir(text);
    return e ? e.Message() : "ok";
  }
  // A folder under the test's own that holds `names` (a trailing "/" makes a folder).
  std::string folderWith(const std::string& name, std::initializer_list<const char*> names) {
    std::string f = dir_ / name;
    fs::create_directories(f);
    for (std::string n : names) {
      if (n.back() == '/') fs::create_directories(f + "/" + n);
      else test::WriteFile(f + "/" + n, "x");
    }
    return f;
  }
  test::TempDir dir_;
};

TEST_F(CheckDirTest, TheRulesInOrder) {
  const std::string base = dir_.path();
  fs::create_directories(base + "/empty");
  test::WriteFile(base + "/file", "f");
  ASSERT_EQ(symlink((base + "/empty").c_str(), (base + "/link").c_str()), 0);
  folderWith("own", {"quillomar", "quillomar.new", "quillomar.old-12345"});
  folderWith("mixed", {"quillomar", "notes.txt"});
  folderWith("bare-aside", {"quillomar.old-"});
  folderWith("other-case", {"Quillomar"});
  folderWith("own-name-folder", {"quillomar/"});
  folderWith("hidden", {".keep"});

  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "choose a folder to install into"},
      {" \t ", "choose a folder to install into"},
      {"Apps/Quillomar", kFull},
      {"./Quillomar", kFull},
      {"~/Quillomar", kFull},
      {"C:\\Apps\\Quillomar", kFull},
      {"/", kDrive},
      {"//", kDrive},
      {" /. ", kDrive},
      {"/opt/..", kDrive},
      {"/opt/a\nb", "that folder name has control characters, which Quillomar does not allow"},
      {"/opt/a\tb", "that folder name has control characters, which Quillomar does not allow"},
      {std::string("/opt/a\0b", 8), "that is not a folder name Linux accepts"},
      {base + "/caf\xE9", "that is not a folder name Linux accepts"},  // Latin-1, not UTF-8
      {base + "/caf\xC3\xA9", "ok"},
      {base + "/not/made/yet", "ok"},
      {"  " + base + "/new  ", "ok"},
      {base + "/empty", "ok"},
      {base + "/empty/", "ok"},
      {base + "/own", "ok"},
      {base + "/file", "that is a file, not a folder"},
      {base + "/link", "that is a symbolic link, not a folder"},
      {base + "/mixed", kOthers},
      {base + "/bare-aside", kOthers},
      {base + "/other-case", kOthers},
      {base + "/own-name-folder", kOthers},
      {base + "/hidden", kOthers},
      {base + "/empty/../mixed", kOthers},  // dot elements are resolved first
      {base + "/file/sub", "stat " + base + "/file/sub: Not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.text), c.want) << c.text;

  // A text far longer than a path may be is refused by the system's own limit, never cut.
  std::string longText = base + "/" + std::string(4096, 'a');
  EXPECT_NE(check(longText).find("File name too long"), std::string::npos);
  std::string deep = base;
  while (deep.size() < 4200) deep += "/abcdefghij";
  EXPECT_NE(check(deep).find("File name too long"), std::string::npos);
}

TEST_F(CheckDirTest, AFolderKeptInMemoryIsRefused) {
  // Gone at the next start, while the registration stays; made up by the system.
  for (const char* dir : {"/dev/shm/Quillomar", "/proc/self/Quillomar", "/sys/Quillomar"}) {
    EXPECT_EQ(check(dir), "choose a folder on one of this computer's own drives, not one kept in memory") << dir;
  }
}

TEST_F(CheckDirTest, AFolderOnARemovableOrNetworkDriveIsRefused) {
  for (platform::VolumeKind k : {platform::VolumeKind::Removable, platform::VolumeKind::Network}) {
    platform::SetVolumeSeam([k](const std::string&) { return k; });
    EXPECT_EQ(check(dir_ / "new"), "choose a folder on one of this computer's own drives, not a removable or network one");
  }
  platform::SetVolumeSeam([](const std::string&) { return platform::VolumeKind::Fixed; });
  EXPECT_EQ(check(dir_ / "new"), "ok");
}

// A folder of one's own is taken only where nobody but root can change a folder above it: else
// its owner could rename the installed folder away and put one with a program of theirs in its
// place, which root would run through the Start-menu entry and the registration.
TEST(FolderRule, EveryFolderAboveIsRootsAloneLinksFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of other owners";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::TempDir dir;
  const std::string b = dir.path();
  ASSERT_EQ(chmod(b.c_str(), 0755), 0);
  auto mine = [&](const std::string& p) {
    fs::create_directories(p);
    ASSERT_EQ(chown(p.c_str(), user->uid, user->gid), 0);
  };
  auto rootDir = [&](const std::string& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  };
  mine(b + "/Apps");                                  // the user's own folder, as ~/Apps
  rootDir(b + "/open", 0777);                         // everyone may write, not sticky
  rootDir(b + "/team", 0775);
  ASSERT_EQ(chown((b + "/team").c_str(), 0, user->gid), 0);
  rootDir(b + "/listed", 0755);                       // an access list lets the user write
  ASSERT_EQ(test::RunProgram({"/usr/bin/setfacl", "-m", "u:" + user->name + ":rwx", b + "/listed"}).status, 0);
  rootDir(b + "/shared", 01777);                      // sticky, as /tmp
  rootDir(b + "/shared/roots", 0755);
  mine(b + "/shared/theirs");
  rootDir(b + "/srv", 0755);
  fs::create_symlink(b + "/Apps", b + "/srv/apps");                 // root's link to the user's folder
  fs::create_symlink("../srv", b + "/srv/up");                       // root's link, relative
  fs::create_symlink(b + "/srv", b + "/shared/roots-link");          // root's link in the sticky folder
  fs::create_symlink(b + "/srv", b + "/Apps/to-srv");                // the user's folder holds the link
  ASSERT_EQ(symlink((b + "/srv").c_str(), (b + "/shared/their-link").c_str()), 0);
  ASSERT_EQ(lchown((b + "/shared/their-link").c_str(), user->uid, user->gid), 0);

  // The account and its group by name, as a person knows them.
  const std::string uid = user->name, gid = platform::GroupName(user->gid);
  auto refused = [](const std::string& folder, const std::string& reason) {
    return folder + " " + reason +
           ", so others than the administrators could replace what is installed in it: choose a folder inside one "
           "that only the administrators can change";
  };
  struct Case {
    std::string dir, want;
  } cases[] = {
      {b + "/srv/Quillomar", "ok"},
      {b + "/srv/not/made/Quillomar", "ok"},
      {b + "/shared/roots/Quillomar", "ok"},
      {b + "/shared/Quillomar", "ok"},  // made by root in the sticky folder, root's from then on
      {b + "/srv/up/up/Quillomar", "ok"},
      {b + "/shared/roots-link/Quillomar", "ok"},
      {b + "/Apps/Quillomar", refused(b + "/Apps", "belongs to " + uid)},
      {b + "/Apps/new/Quillomar", refused(b + "/Apps", "belongs to " + uid)},
      {b + "/open/Quillomar", refused(b + "/open", "can be written by every user")},
      {b + "/team/Quillomar", refused(b + "/team", "can be written by group " + gid)},
      {b + "/listed/Quillomar", refused(b + "/listed", "can be written by " + uid)},
      {b + "/shared/theirs/Quillomar", refused(b + "/shared/theirs", "belongs to " + uid)},
      {b + "/srv/apps/Quillomar", refused(b + "/Apps", "belongs to " + uid)},
      {b + "/Apps/to-srv/Quillomar", refused(b + "/Apps", "belongs to " + uid)},
      {b + "/shared/their-link/Quillomar", refused(b + "/shared/their-link", "belongs to " + uid)},
  };
  std::string asRoot, want;
  for (const Case& c : cases) {
    Error e = CheckDir(c.dir);
    asRoot += c.dir + ": " + (e ? e.Message() : "ok") + "\n";
    want += c.dir + ": " + c.want + "\n";
  }
  EXPECT_EQ(asRoot, want);
  // The installer window checks the folder in the standard user's own process before it asks
  // for approval: the same answers there.
  std::string asUser = test::AsUser(*user, [&] {
    std::string out;
    for (const Case& c : cases) {
      Error e = CheckDir(c.dir);
      out += c.dir + ": " + (e ? e.Message() : "ok") + "\n";
    }
    return out;
  });
  EXPECT_EQ(asUser, want);
  // Looking made nothing.
  EXPECT_FALSE(fs::exists(b + "/srv/not"));
  EXPECT_FALSE(fs::exists(b + "/Apps/Quillomar"));
}

// A folder of one's own made in a sticky folder (as /tmp is) by a standard user, holding under
// one of the program's own names something that is not the user's to give: the folder is refused
// with the sentence that names it, before anything changes, when it is checked and when it is
// taken over. Only the user's own plain file of an own name is taken with the folder.
TEST(FolderRule, AnExistingFolderIsTakenOverOnlyWithThePlainFilesOfItsOwnNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  test::TempDir dir;
  const std::string shared = dir / "shared", folder = shared + "/Quillomar", other = dir / "other";
  fs::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  fs::create_directories(other);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // Another user's notes, which everyone may write.
  test::WriteFile(other + "/notes.txt", "theirs");
  ASSERT_EQ(chown((other + "/notes.txt").c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod((other + "/notes.txt").c_str(), 0666), 0);
  auto asUser = [&](const std::function<bool()>& fn) { return test::AsUser(*user, [&] { return std::string(fn() ? "done" : strerror(errno)); }); };
  auto looks = [](const std::string& p) {
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0) return std::string("missing");
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " x" +
           std::to_string(st.st_nlink);
  };
  const std::string tail = ", so Quillomar will not take it over. Choose an empty folder, or a new one";
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> place;  // as the user, at the entry's path
    std::string reason;
  } cases[] = {
      {"a hard link to another's file",
       [&](const std::string& p) { return link((other + "/notes.txt").c_str(), p.c_str()) == 0; },
       "has other names too (a hard link)"},
      {"a link", [&](const std::string& p) { return symlink((other + "/notes.txt").c_str(), p.c_str()) == 0; },
       "is a symbolic link"},
      {"a folder", [&](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, "is not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    const std::string entry = folder + "/quillomar.old-1";
    ASSERT_EQ(asUser([&] { return mkdir(folder.c_str(), 0755) == 0; }), "done");
    ASSERT_EQ(asUser([&] { return c.place(entry); }), "done");
    const std::vector<std::string> paths{folder, entry, other + "/notes.txt"};
    std::vector<std::string> before;
    for (const std::string& p : paths) before.push_back(looks(p));
    const std::string want = entry + " " + c.reason + tail;
    Error checked = CheckDir(folder);
    // A folder of the program's name is no file of the program's at all, to the first look.
    EXPECT_EQ(checked ? checked.Message() : "ok", c.reason == "is not a plain file" ? kOthers : want);
    Error hardened = Harden(folder);
    EXPECT_EQ(hardened ? hardened.Message() : "ok", want);
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(looks(paths[i]), before[i]) << paths[i];
    EXPECT_EQ(test::ReadFile(other + "/notes.txt"), "theirs");
    // The other user can still write their notes.
    EXPECT_EQ(test::AsUser(*user, [&] { return std::to_string(access((other + "/notes.txt").c_str(), W_OK)); }), "0");
  }
  // Another owner's file, put there by root for the test (a user cannot give a file away).
  fs::remove_all(folder);
  ASSERT_EQ(asUser([&] { return mkdir(folder.c_str(), 0755) == 0; }), "done");
  test::WriteFile(folder + "/quillomar", "theirs");
  ASSERT_EQ(chown((folder + "/quillomar").c_str(), 65534, 65534), 0);
  EXPECT_EQ(CheckDir(folder).Message(), folder + "/quillomar belongs to " + platform::AccountName(65534) + tail);

  // The user's own plain files of the program's names go with the folder, root's from then on.
  ASSERT_EQ(unlink((folder + "/quillomar").c_str()), 0);
  ASSERT_EQ(asUser([&] {
              test::WriteFile(folder + "/quillomar.old-2", "old");
              return true;
            }),
            "done");
  EXPECT_EQ(CheckDir(folder).Message(), "");
  ASSERT_FALSE(Harden(folder));
  for (const std::string& p : {folder, folder + "/quillomar.old-2"}) {
    struct stat st{};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & 022, 0u) << p;
  }
}

TEST(SameDir, FormsOfOneFolder) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/opt/Quillomar", "/opt/Quillomar", true},
      {"/opt/Quillomar", "/OPT/quillomar/", false},  // two folders on this system
      {"/opt/Quillomar", "/opt/quillomar", false},
      {"/opt/Quillomar", "/opt//Quillomar/.", true},
      {"/opt/x/../Quillomar", "/opt/Quillomar///", true},
      {"/opt/Quillomar", "/opt/Quillomar2", false},
      {"/opt/Quillomar", "/srv/Quillomar", false},
      {dir / "alias", dir / "real", true},  // the same folder on the disk
      {dir / "alias", dir / "other", false},
      {dir / "a-missing", dir / "b-missing", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameDir(c.a, c.b), c.same) << c.a << " ~ " << c.b;
    EXPECT_EQ(SameDir(c.b, c.a), c.same) << c.b << " ~ " << c.a;
  }
}

}  // namespace
}  // namespace qm::setup
