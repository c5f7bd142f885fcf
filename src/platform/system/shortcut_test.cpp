#include "platform/system/shortcut.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"

namespace qm::platform {
namespace {

TEST(Shortcut, TheEntryStartsTheProgramInItsFolder) {
  EXPECT_EQ(DesktopEntry("Quillomar", {"/opt/Quillomar/quillomar", "/opt/Quillomar", "Remote desktop"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillomar\n"
            "Comment=Remote desktop\n"
            "Exec=\"/opt/Quillomar/quillomar\"\n"
            "Path=/opt/Quillomar\n");
  EXPECT_EQ(DesktopEntry("Quillomar", {"/opt/Quillomar/quillomar", "/opt/Quillomar", "Remote desktop", "quillomar",
                                       {"Network", "RemoteAccess"}}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quillomar\n"
            "Comment=Remote desktop\n"
            "Exec=\"/opt/Quillomar/quillomar\"\n"
            "Path=/opt/Quillomar\n"
            "Icon=quillomar\n"
            "Categories=Network;RemoteAccess;\n");
}

TEST(Shortcut, AnIconGoesIntoEverySizeOfTheThemeAndAwayAgain) {
  test::TempDir dir;
  setenv(kRootVariable, dir.path().c_str(), 1);
  ASSERT_FALSE(InstallIcon("quillomar", [](int px) { return Result<std::string>(std::to_string(px)); }));
  std::vector<std::string> files = test::ListTree(dir / "usr/share/icons/hicolor");
  files.erase(std::remove_if(files.begin(), files.end(), [](const std::string& f) { return f.find(".png") == std::string::npos; }),
              files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"128x128/apps/quillomar.png", "16x16/apps/quillomar.png",
                                             "24x24/apps/quillomar.png", "256x256/apps/quillomar.png",
                                             "32x32/apps/quillomar.png", "48x48/apps/quillomar.png",
                                             "64x64/apps/quillomar.png"}));
  EXPECT_EQ(test::ReadFile(dir / "usr/share/icons/hicolor/48x48/apps/quillomar.png"), "48");
  struct stat st{};
  ASSERT_EQ(stat((dir / "usr/share/icons/hicolor/48x48/apps/quillomar.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(RemoveIcon("quillomar"));
  EXPECT_FALSE(std::filesystem::exists(dir / "usr/share/icons/hicolor/48x48/apps/quillomar.png"));
  EXPECT_FALSE(RemoveIcon("quillomar"));  // nothing there: no failure
  // A name is one file of the theme's, never a path.
  for (const char* bad : {"", "../quillomar", "a/b", ".hidden"}) {
    EXPECT_TRUE(InstallIcon(bad, [](int) { return Result<std::string>(std::string("x")); })) << bad;
  }
  unsetenv(kRootVariable);
}

TEST(Shortcut, PathsWithCharactersTheFormatReservesStayOnePath) {
  // Exec quotes the path and escapes what stays special inside quotes; then every value gets the
  // format's string escapes (so a backslash inside quotes is four).
  struct Case {
    const char* path;
    const char* exec;
    const char* dir;
  } cases[] = {
      {"/opt/My Apps/q", "Exec=\"/opt/My Apps/q\"", "Path=/opt/My Apps"},
      {"/opt/a\"b/q", "Exec=\"/opt/a\\\\\"b/q\"", "Path=/opt/a\"b"},
      {"/opt/a\\b/q", "Exec=\"/opt/a\\\\\\\\b/q\"", "Path=/opt/a\\\\b"},
      {"/opt/$HOME`x`/q", "Exec=\"/opt/\\\\$HOME\\\\`x\\\\`/q\"", "Path=/opt/$HOME`x`"},
      {"/opt/100%/q", "Exec=\"/opt/100%%/q\"", "Path=/opt/100%"},
      {"/opt/a\nExec=evil/q", "Exec=\"/opt/a\\nExec=evil/q\"", "Path=/opt/a\\nExec=evil"},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    std::string entry = DesktopEntry("Q", {p, p.substr(0, p.rfind('/')), "d"});
    EXPECT_NE(entry.find(std::string("\n") + c.exec + "\n"), std::string::npos) << c.path << "\n" << entry;
    EXPECT_NE(entry.find(std::string("\n") + c.dir + "\n"), std::string::npos) << c.path << "\n" << entry;
    // One line per key, whatever the path holds.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 6) << c.path;
  }
}

// What the desktops themselves make of the entry: the format's validator accepts it and GLib's
// launcher (which the GNOME menus use) starts the program in its folder.
TEST(Shortcut, TheDesktopsValidatorAcceptsTheEntryAndItsLauncherStartsTheProgram) {
  test::TempDir dir;
  const char* folders[] = {"plain", "My Apps", "a\"b", "a\\b", "$HOME `x`", "a;b#c", "it's", "100%"};
  for (const char* f : folders) {
    const std::string folder = dir / f, ran = dir / "ran";
    std::filesystem::create_directories(folder);
    test::WriteFile(folder + "/quillomar", "#!/bin/sh\nprintf '%s' \"$PWD\" > '" + ran + "'\n");
    ASSERT_EQ(chmod((folder + "/quillomar").c_str(), 0755), 0);
    const std::string entry = dir / "Quillomar.desktop";
    ASSERT_FALSE(CreateShellLink(entry, {folder + "/quillomar", folder, "Remote desktop between your own computers",
                                         "quillomar", {"Network", "RemoteAccess"}, kWindowClass}));
    ASSERT_NE(test::ReadFile(entry).find("\nStartupWMClass=Quillomar\n"), std::string::npos);
    auto v = test::RunProgram({"/usr/bin/desktop-file-validate", entry});
    EXPECT_EQ(v.status, 0) << f << ": " << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "") << f;
    // GLib looks for the program under its name with "%%" still in it, so it cannot start one
    // from a folder with a "%" (the format's own rule, which the validator checks, is "%%").
    if (std::string(f).find('%') != std::string::npos) continue;
    std::filesystem::remove(ran);
    auto launched = test::RunProgram({"/usr/bin/gio", "launch", entry});
    ASSERT_EQ(launched.status, 0) << f << ": " << launched.err;
    EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(ran) == folder; })) << f << ": " << test::ReadFile(ran);
  }
}

TEST(Shortcut, TheFileIsWrittenInPlaceOfWhateverHadItsName) {
  test::TempDir dir;
  const std::string path = dir / "Quillomar.desktop";
  test::WriteFile(dir / "victim", "v");
  ASSERT_EQ(symlink((dir / "victim").c_str(), path.c_str()), 0);
  ASSERT_FALSE(CreateShellLink(path, {"/opt/Quillomar/quillomar", "/opt/Quillomar", "Remote desktop"}));
  EXPECT_EQ(test::ReadFile(dir / "victim"), "v");
  EXPECT_EQ(test::ReadFile(path).rfind("[Desktop Entry]\nType=Application\nName=Quillomar\n", 0), 0u);
  struct stat st{};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(CreateShellLink(dir / "Quillomar.lnk", {"/opt/q", "/opt", "d"}));
  EXPECT_TRUE(CreateShellLink(dir / ".desktop", {"/opt/q", "/opt", "d"}));
  EXPECT_TRUE(CreateShellLink(path, {"quillomar", "/opt", "d"}));
  // A folder not made yet is made, readable by everyone.
  ASSERT_FALSE(CreateShellLink(dir / "missing/Q.desktop", {"/opt/q", "/opt", "d"}));
  ASSERT_EQ(lstat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(RemoveShellLink(dir / "missing/Q.desktop"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing/Q.desktop"));
  EXPECT_FALSE(RemoveShellLink(dir / "missing/Q.desktop"));  // gone already: no failure
  EXPECT_FALSE(RemoveShellLink(dir / "never/made/Q.desktop"));
}

}  // namespace
}  // namespace qm::platform
