#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/system/restart.h"
#include "platform/system/shortcut.h"
#include "setup/internal.h"
#include "setup/setup.h"
#include "setup/testing.h"

namespace qm::setup {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// The local date as the registration writes it.
std::string today() {
  std::time_t now = std::time(nullptr);
  std::ostringstream out;
  out << std::put_time(std::localtime(&now), "%Y%m%d");
  return out.str();
}

using InstallTest = LayoutTest;

TEST_F(InstallTest, AFreshInstallationPutsTheProgramTheEntryAndTheRegistrationInPlace) {
  EXPECT_EQ(paths_.Dir, dir_ / "opt/Quillomar");
  EXPECT_EQ(paths_.Exe(), dir_ / "opt/Quillomar/quillomar");
  EXPECT_EQ(paths_.Shortcut, dir_ / "usr/share/applications/Quillomar.desktop");
  EXPECT_EQ(paths_.RegPath, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillomar");
  EXPECT_FALSE(Registered(paths_));

  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(source_));
  struct stat st{};
  ASSERT_EQ(stat(paths_.Exe().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadFile(paths_.Shortcut),
            platform::DesktopEntry("Quillomar", {paths_.Exe(), paths_.Dir, "Remote desktop between your own computers",
                                                 "", {"Network", "RemoteAccess"}, "Quillomar"}));
  const std::string exe = paths_.Exe();
  EXPECT_EQ(registration(), (std::map<std::string, std::string>{
                                {"DisplayName", "Quillomar"},
                                {"Publisher", "Quillomar"},
                                {"DisplayVersion", "0.2.7"},
                                {"InstallLocation", paths_.Dir},
                                {"DisplayIcon", exe},
                                {"UninstallString", "\"" + exe + "\" -uninstall"},
                                {"QuietUninstallString", "\"" + exe + "\" -uninstall -quiet"},
                                {"InstallDate", today()},
                                {"NoModify", "n:1"},
                                {"NoRepair", "n:1"},
                                {"EstimatedSize", "n:4"},  // 5000 bytes in KiB, rounded down
                            }));
  auto info = Registered(paths_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "0.2.7");
  EXPECT_EQ(info->Dir, paths_.Dir);
  EXPECT_TRUE(IsInstalledCopy(paths_, paths_.Exe()));
  EXPECT_FALSE(IsInstalledCopy(paths_, source_));
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
}

// The entry's icon: the pictures the installation is given, one a size of the icon theme, put
// there with the entry and taken away with it.
TEST_F(InstallTest, TheEntryShowsTheIconItIsGivenAndTakesItAwayWithIt) {
  std::vector<int> painted;
  platform::IconPainter paint = [&](int px) -> Result<std::string> {
    painted.push_back(px);
    return Format("picture of %d", px);
  };
  auto icons = [&] {
    std::vector<std::string> out;
    for (int px : platform::kIconSizes) {
      const std::string f = dir_ / Format("usr/share/icons/hicolor/%dx%d/apps/quillomar.png", px, px);
      if (fs::exists(f)) out.push_back(ReadFile(f));
    }
    return out;
  };
  const std::vector<std::string> all = {"picture of 16", "picture of 24",  "picture of 32", "picture of 48",
                                        "picture of 64", "picture of 128", "picture of 256"};
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true, paint));
  EXPECT_EQ(painted, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_EQ(icons(), all);
  const std::string entry = ReadFile(paths_.Shortcut);
  // Its windows' class too, so that the taskbar matches them to it.
  EXPECT_NE(entry.find("\nIcon=quillomar\nStartupWMClass=Quillomar\nCategories=Network;RemoteAccess;\n"),
            std::string::npos)
      << entry;
  // Without the entry, without its icon.
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", false, paint));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_TRUE(icons().empty());
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true, paint));
  EXPECT_EQ(icons(), all);
  auto [remain, err] = Remove(paths_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(icons().empty());
  // A picture that cannot be made fails the entry's step, and no entry names a missing icon.
  paint = [](int px) -> Result<std::string> {
    if (px == 64) return Error::New("logo: no picture");
    return std::string("p");
  };
  Error e = Install(paths_, source_, "0.2.7", true, paint);
  EXPECT_EQ(e.Message(), "could not create the Start menu shortcut: logo: no picture");
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
}

TEST_F(InstallTest, TheInstalledCopyInstallingItselfCopiesNothingAndRefreshesTheRest) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.6", true));
  const ino_t before = inode(paths_.Exe());
  ASSERT_EQ(unlink(paths_.Shortcut.c_str()), 0);
  ASSERT_FALSE(Install(paths_, paths_.Exe(), "0.2.7", true));
  EXPECT_EQ(inode(paths_.Exe()), before);
  EXPECT_TRUE(fs::exists(paths_.Shortcut));
  EXPECT_EQ(registration()["DisplayVersion"], "0.2.7");
  // Without the Start-menu switch the entry goes (and its absence is no failure).
  ASSERT_FALSE(Install(paths_, paths_.Exe(), "0.2.7", false));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  ASSERT_FALSE(Install(paths_, paths_.Exe(), "0.2.7", false));
}

TEST_F(InstallTest, ARunningInstalledCopyIsSetAsideForTheRestartAndTheNewOneTakesItsPlace) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.6", true));
  const ino_t old = inode(paths_.Exe());
  WriteFile(source_, "the new version");
  inUse(paths_.Exe());
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  EXPECT_EQ(ReadFile(paths_.Exe()), "the new version");
  auto aside = detail::leftovers(paths_.Dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].rfind("quillomar.old-", 0), 0u);
  EXPECT_EQ(inode(paths_.Dir + "/" + aside[0]), old);
  EXPECT_EQ(platform::PendingRestartDeletes(), std::vector<std::string>{paths_.Dir + "/" + aside[0]});

  // The next installation sweeps the set-aside copy once it no longer runs.
  platform::SetInUseSeam(nullptr);
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
}

TEST_F(InstallTest, AFailedCopyLeavesTheInstalledCopyAsItWas) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.6", true));
  Error e = Install(paths_, dir_ / "portable/missing", "0.2.7", true);
  EXPECT_TRUE(IsNotExist(e)) << e.Message();
  EXPECT_EQ(ReadFile(paths_.Exe()), ReadFile(source_));
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"quillomar"});
  EXPECT_EQ(registration()["DisplayVersion"], "0.2.6");
}

// The administrator prompt's action names the installed program, by its real path, so that
// polkit's prompt for its steps says it is Quillomar's; it goes with the program.
TEST_F(InstallTest, ThePromptsActionNamesTheInstalledProgramAndGoesWithIt) {
  const std::string file = dir_ / "usr/share/polkit-1/actions/org.quillomar.Quillomar.change.policy";
  EXPECT_EQ(PromptActionFile(), file);
  // Whatever the folder is called, and reached through a link, the path reads back as the
  // program's real one.
  fs::create_directories(dir_ / "opt/Q & <Q>");
  fs::create_symlink(dir_ / "opt/Q & <Q>", dir_ / "opt/link");
  Paths odd = paths_;
  odd.Dir = dir_ / "opt/link";
  for (bool startMenu : {false, true}) {
    fs::remove(file);
    ASSERT_FALSE(Install(odd, source_, "0.2.7", startMenu));
    const std::string action = ReadFile(file);
    EXPECT_EQ(action, PromptAction(dir_ / "opt/Q & <Q>/quillomar"));
    EXPECT_NE(action.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + dir_.path() +
                          "/opt/Q &amp; &lt;Q&gt;/quillomar</annotate>"),
              std::string::npos)
        << action;
    EXPECT_NE(action.find("<message>Authentication is required to change Quillomar's installation or its settings for "
                          "this computer</message>"),
              std::string::npos);
    EXPECT_NE(action.find("<icon_name>quillomar</icon_name>"), std::string::npos);
    EXPECT_NE(action.find("<action id=\"org.quillomar.Quillomar.change\">"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  odd.Dir = dir_ / "opt/Q & <Q>";
  auto [remain, err] = Remove(odd);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(InstallTest, TheEntryAndTheRegistrationFailWithTheirOwnTexts) {
  // Something else where the entry should be written, or where its folder should be.
  fs::create_directories(paths_.Shortcut + "/in-the-way");
  Error e = Install(paths_, source_, "0.2.7", true);
  EXPECT_EQ(e.Message().rfind("could not create the Start menu shortcut: ", 0), 0u) << e.Message();
  e = Install(paths_, source_, "0.2.7", false);
  EXPECT_EQ(e.Message().rfind("could not remove the Start menu shortcut: ", 0), 0u) << e.Message();
  fs::remove_all(paths_.Shortcut);

  fs::create_directories(dir_ / "var/lib/registry/HKEY_LOCAL_MACHINE");
  WriteFile(dir_ / "var/lib/registry/HKEY_LOCAL_MACHINE/software", "not a key");
  e = Install(paths_, source_, "0.2.7", true);
  EXPECT_EQ(e.Message().rfind("could not register the uninstaller: ", 0), 0u) << e.Message();
}

TEST_F(InstallTest, TheNewCopyIsMadeWithoutFollowingWhatHasItsName) {
  // A link or a second name of another file where the copy goes: that file is never written.
  fs::create_directories(paths_.Dir);
  const std::string victim = dir_ / "victim";
  for (bool hardLink : {false, true}) {
    WriteFile(victim, "precious");
    const std::string target = paths_.Dir + "/quillomar.new";
    fs::remove(target);
    ASSERT_EQ(hardLink ? link(victim.c_str(), target.c_str()) : symlink(victim.c_str(), target.c_str()), 0);
    ASSERT_FALSE(detail::copyFile(source_, target));
    EXPECT_EQ(ReadFile(victim), "precious") << hardLink;
    EXPECT_EQ(ReadFile(target), ReadFile(source_)) << hardLink;
    EXPECT_NE(inode(target), inode(victim)) << hardLink;
  }
  // A failed copy leaves nothing under the name.
  EXPECT_TRUE(detail::copyFile(dir_ / "missing", paths_.Dir + "/quillomar.new"));
  EXPECT_TRUE(detail::copyFile(paths_.Dir, paths_.Dir + "/quillomar.new"));  // a folder cannot be read as one
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths_.Dir + "/quillomar.new")));
}

TEST_F(InstallTest, TheSweepTakesOnlyTheProgramsOwnLeftovers) {
  fs::create_directories(paths_.Dir + "/quillomar.old-2");
  for (const char* n : {"quillomar", "quillomar.new", "quillomar.old-1", "quillomar.old-running", "Quillomar.old-3",
                        "quillomar.old-", "notes.txt"}) {
    WriteFile(paths_.Dir + "/" + n, "x");
  }
  inUse(paths_.Dir + "/quillomar.old-running");
  detail::sweep(paths_.Dir);
  EXPECT_EQ(test::ListTree(paths_.Dir), (std::vector<std::string>{"Quillomar.old-3", "notes.txt", "quillomar",
                                                                   "quillomar.old-", "quillomar.old-2",
                                                                   "quillomar.old-running"}));
}

TEST_F(InstallTest, AnInstallationIsFoundByItsKeyItsFolderAndItsProgram) {
  auto key = platform::RegKey::Create(paths_.RegRoot, paths_.RegPath);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(Registered(paths_));  // no folder named
  const std::string custom = dir_ / "Apps/Quillomar";
  ASSERT_FALSE((*key)->SetString("InstallLocation", ""));
  EXPECT_FALSE(Registered(paths_));
  ASSERT_FALSE((*key)->SetString("InstallLocation", custom));
  EXPECT_FALSE(Registered(paths_));  // no program there
  fs::create_directories(custom);
  WriteFile(custom + "/quillomar", "q");
  auto info = Registered(paths_);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "");  // none registered
  EXPECT_EQ(info->Dir, custom);
  auto located = RegisteredOrDefaultPaths();
  ASSERT_TRUE(located.ok());
  EXPECT_EQ(located->Dir, custom);
  EXPECT_EQ(located->Shortcut, paths_.Shortcut);
  ASSERT_FALSE(platform::DeleteRegKey(paths_.RegRoot, paths_.RegPath));
  EXPECT_EQ(RegisteredOrDefaultPaths()->Dir, paths_.Dir);
}

TEST_F(InstallTest, ACustomFolderIsHardened) {
  const std::string custom = dir_ / "Apps/Quillomar";
  fs::create_directories(custom);
  ASSERT_EQ(chmod(custom.c_str(), 0777), 0);
  ASSERT_FALSE(Harden(custom));
  struct stat st{};
  ASSERT_EQ(stat(custom.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace qm::setup
