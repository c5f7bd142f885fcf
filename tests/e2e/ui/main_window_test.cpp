// The window application driven as a person would, on an Xvfb display of the test's own:
// xdotool moves the pointer, clicks and types; the test reads what the window shows from the X
// server's pixels and from the layout tree the window writes after each frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "driver.h"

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

}  // namespace
}  // namespace qm::test
