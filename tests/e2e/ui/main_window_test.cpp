// The window application driven as a person would, on an Xvfb display of the test's own:
// xdotool moves the pointer, clicks and types; the test reads what the window shows from the X
// server's pixels and from the layout tree the window writes after each frame.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "driver.h"
#include "support/testuser.h"

namespace qm::test {
namespace {

class WindowE2E : public ::testing::Test, protected TestScreen, protected WindowUser {
 protected:
  WindowE2E() : WindowUser(x_, dump_) {}
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb did not start"; }
};

TEST_F(WindowE2E, TheMainWindowOpensInTheSavedThemeTakesInputAndClosesCleanly) {
  const std::string root = dir_ / "root";
  setenv(platform::kRootVariable, root.c_str(), 1);
  {
    auto user = config::LoadScoped(*config::DefaultPath(), false);
    ASSERT_TRUE(user.config) << user.error.Message();
    ASSERT_FALSE(user.config->SetTheme("dark"));
  }
  const std::string log = std::filesystem::path(*config::DefaultPath()).parent_path() / "quillomar.log";
  // This copy is not installed: the user dismissed the installer, so the main window opens.
  WriteFile(std::filesystem::path(*config::DefaultPath()).parent_path() / "no-setup", "");
  unsetenv(platform::kRootVariable);

  Child app({BuiltProgram("quillomar")},
            {{"DISPLAY", x_.display()}, {"QUILLOMAR_ROOT", root}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
            dir_ / "stderr.txt");
  unsigned long win = waitWindow("Quillomar");
  ASSERT_NE(win, 0u) << ReadFile(dir_ / "stderr.txt");
  RunResult geo = tool({"xdotool", "getwindowgeometry", std::to_string(win)});
  EXPECT_NE(geo.out.find("Geometry: 1120x760"), std::string::npos) << geo.out;
  EXPECT_TRUE(programsWindow(win));

  ASSERT_TRUE(Eventually([&] { return hasText("Quillomar"); }));
  EXPECT_EQ(pixel(1115, 700), 0x1E1E1Eu);  // the dark Window colour: the saved theme was set first
  EXPECT_TRUE(hasText("Connect to a computer"));
  EXPECT_TRUE(hasText("Your computers"));
  EXPECT_TRUE(hasText("This computer"));
  EXPECT_TRUE(hasText("No computers yet"));
  EXPECT_TRUE(hasText("", "profile"));
  EXPECT_TRUE(hasText("Settings"));  // the profile row of a build without an account service

  // A person moves over the window, clicks and types: the window goes on showing itself.
  clickIn(win, find("Name (optional)", "field"));
  type("hello");
  EXPECT_TRUE(Eventually([&] { return hasText("hello", "field"); }));
  tool({"xdotool", "mousemove", "--window", std::to_string(win), "10", "700"});
  EXPECT_TRUE(app.Running());
  EXPECT_EQ(pixel(1115, 700), 0x1E1E1Eu);

  closeWindow(win);
  EXPECT_EQ(app.Wait(std::chrono::seconds(15)), 0);
  // The window's log is kept beside its settings, for this user alone; a start with nothing to
  // report leaves it empty (no part of the window is missing from this build).
  struct stat st{};
  ASSERT_EQ(stat(log.c_str(), &st), 0) << log;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(log).find("not built yet"), std::string::npos) << ReadFile(log);
}

TEST_F(WindowE2E, TypedTextReachesTheEditorAndTheButtonsAct) {
  Child kit({BuiltProgram("ui_kit_window")}, {{"DISPLAY", x_.display()}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
            dir_ / "stderr.txt");
  unsigned long win = waitWindow("Kit");
  ASSERT_NE(win, 0u) << ReadFile(dir_ / "stderr.txt");
  ASSERT_TRUE(Eventually([&] { return hasText("Type something", "field"); }));

  clickIn(win, find("Type something", "field"));
  tool({"xdotool", "type", "--delay", "20", "Hello, Quillomar"});
  ASSERT_TRUE(Eventually([&] { return hasText("Hello, Quillomar", "field"); })) << tree().dump();
  tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(Eventually([&] { return hasText("Hello, Quillomar"); })) << tree().dump();
  EXPECT_TRUE(Eventually([&] { return hasText("Type something", "field"); }));  // emptied after the submit

  tool({"xdotool", "type", "--delay", "20", "second line"});
  ASSERT_TRUE(Eventually([&] { return hasText("second line", "field"); }));
  clickIn(win, find("Add", "button"));
  ASSERT_TRUE(Eventually([&] { return hasText("second line"); })) << tree().dump() << ReadFile(dir_ / "stderr.txt");

  // Copying from the editor puts the text on the X clipboard.
  clickIn(win, find("Type something", "field"));
  tool({"xdotool", "type", "--delay", "20", "copy me"});
  ASSERT_TRUE(Eventually([&] { return hasText("copy me", "field"); }));
  tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
  EXPECT_TRUE(Eventually([&] { return tool({"xclip", "-o", "-selection", "clipboard"}).out == "copy me"; }))
      << ReadFile(dir_ / "stderr.txt");

  clickIn(win, find("Clear", "button"));
  EXPECT_TRUE(Eventually([&] { return !hasText("Hello, Quillomar") && !hasText("second line"); }));

  closeWindow(win);
  EXPECT_EQ(kit.Wait(std::chrono::seconds(15)), 0);
}

// The layout tree holds every text a window shows. A window run by root writes it only into a
// folder that is root's alone, whatever folder a user's variable (sudo -E) names, never onto a
// link, and says why it does not; a user's window writes it into that user's own folder.
TEST_F(WindowE2E, ARootWindowWritesItsLayoutTreeOnlyIntoAFolderThatIsRootsAlone) {
  std::string why;
  auto user = EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string roots = dir_ / "roots", users = dir_ / "users", open = dir_ / "open", via = dir_ / "via";
  for (const std::string& f : {roots, users, open}) ASSERT_EQ(mkdir(f.c_str(), 0755), 0) << f;
  ASSERT_EQ(chown(users.c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(symlink(roots.c_str(), via.c_str()), 0);

  // A file of root's that a link in the dump's place would lead to.
  const std::string elsewhere = roots + "/elsewhere.txt";
  WriteFile(elsewhere, "root's own");

  struct Row {
    const char* what;
    std::string folder;
    bool asUser;
    bool linkInPlace;     // the dump's name is a link to `elsewhere`
    std::string refusal;  // empty: the tree is written
  };
  const Row rows[] = {
      {"root, into root's folder", roots, false, false, ""},
      {"root, into the user's folder", users, false, false, users + " belongs to " + user->name},
      {"root, into a folder every user may write", open, false, false, open + " can be written by every user"},
      {"root, through a link to root's folder", via, false, false, via + " is a symbolic link"},
      {"root, onto a link in root's folder", roots, false, true, roots + "/tree.json is a symbolic link"},
      {"the user, into its own folder", users, true, false, ""},
      {"the user, onto a link in its own folder", users, true, true, users + "/tree.json is a symbolic link"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dump = row.folder + "/tree.json", err = dir_ / "stderr.txt";
    std::filesystem::remove(roots + "/tree.json");
    std::filesystem::remove(dump);
    if (row.linkInPlace) ASSERT_EQ(symlink(elsewhere.c_str(), dump.c_str()), 0);
    std::vector<std::string> argv;
    if (row.asUser) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
              "--clear-groups", "--"};
    }
    argv.push_back(BuiltProgram("ui_kit_window"));
    Child kit(argv, {{"DISPLAY", x_.display()}, {"QUILLOMAR_LAYOUT_DUMP", dump}}, err);
    const unsigned long win = waitWindow("Kit");
    ASSERT_NE(win, 0u) << ReadFile(err);
    if (row.refusal.empty()) {
      EXPECT_TRUE(Eventually([&] { return ReadFile(dump).find("Type something") != std::string::npos; }))
          << ReadFile(err);
      struct stat st{};
      ASSERT_EQ(stat(dump.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, row.asUser ? user->uid : 0u);
    } else {
      const std::string said = "QUILLOMAR_LAYOUT_DUMP=" + dump + " is not written: " + row.refusal;
      EXPECT_TRUE(Eventually([&] { return ReadFile(err).find(said) != std::string::npos; })) << ReadFile(err);
      if (row.linkInPlace) {
        EXPECT_TRUE(std::filesystem::is_symlink(dump));
      } else {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dump)));
        EXPECT_FALSE(std::filesystem::exists(roots + "/tree.json"));
      }
      EXPECT_EQ(ReadFile(elsewhere), "root's own");
    }
    closeWindow(win);
    EXPECT_EQ(kit.Wait(std::chrono::seconds(15)), 0);
  }
}

}  // namespace
}  // namespace qm::test
