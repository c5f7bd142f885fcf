#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/volumes.h"
#include "setup/internal.h"
#include "setup/setup.h"
#include "support/process.h"

namespace qm::setup {
namespace {

namespace fs = std::filesystem;

const std::string kFull = "give the folder in full, starting with /, such as /opt/Quillomar";
const std::string kDrive = "choose a folder, not a whole drive";
const std::string kOthers = "that folder has other things in it. Choose an empty folder, or a new one";

class CheckDirTest : public ::testing::Test {
 protected:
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

TEST_F(CheckDirTest, AFolderOnARemovableOrNetworkDriveIsRefused) {
  for (platform::VolumeKind k : {platform::VolumeKind::Removable, platform::VolumeKind::Network}) {
    platform::SetVolumeSeam([k](const std::string&) { return k; });
    EXPECT_EQ(check(dir_ / "new"), "choose a folder on one of this computer's own drives, not a removable or network one");
  }
  platform::SetVolumeSeam([](const std::string&) { return platform::VolumeKind::Fixed; });
  EXPECT_EQ(check(dir_ / "new"), "ok");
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
      {"/opt/Quillomar", "/OPT/quillomar/", true},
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
