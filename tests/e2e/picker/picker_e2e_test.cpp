// The pickers driven as a person would, on an Xvfb display of the test's own: xdotool moves the
// pointer, clicks, holds Ctrl and types; the test finds what to click in the layout tree the
// window writes after each frame, and reads what the caller got from the program's output.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/window_driver.h"
#include "support/xserver.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

class PickerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << "Xvfb did not start";
    // The picker opens at the user's home folder, which lies under the redirecting root.
    setenv(platform::kRootVariable, root_.c_str(), 1);
    auto u = platform::CurrentUser();
    unsetenv(platform::kRootVariable);
    ASSERT_TRUE(u.ok());
    home_ = u->home;
    fs::create_directories(home_ + "/Holiday");
    fs::create_directories(home_ + "/Work");
    for (const char* f : {"Holiday/beach.jpg", "Holiday/dunes.jpg", "Holiday/sunset.jpg", "notes.txt"}) {
      WriteFile(home_ + "/" + f, f);
    }
  }
  Child start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuiltProgram("picker_window")};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, {{"DISPLAY", x_.display()}, {"QUILLOMAR_ROOT", root_}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
                 out_);
  }
  // Clicks the node, with Ctrl held when asked.
  void click(unsigned long win, const std::string& text, const std::string& kind, bool ctrl = false) {
    auto n = ui_.Find(text, kind);
    ASSERT_TRUE(n) << "no " << kind << " " << text << "\n" << ReadFile(dump_);
    ui_.Tool({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(n->cx()), std::to_string(n->cy())});
    if (ctrl) ui_.Tool({"xdotool", "keydown", "ctrl"});
    ui_.Tool({"xdotool", "click", "1"});
    if (ctrl) ui_.Tool({"xdotool", "keyup", "ctrl"});
  }

  Xvfb x_{1280, 800};
  TempDir dir_;
  std::string root_ = dir_ / "root";
  std::string home_;
  std::string dump_ = dir_ / "tree.json";
  std::string out_ = dir_ / "out.txt";
  WindowDriver ui_{x_.display(), dump_};
};

TEST_F(PickerE2E, IntoAFolderTwoFilesWithCtrlAndSendGivesTheCallerBoth) {
  Child picker = start({"files"});
  unsigned long win = ui_.WaitWindow("Send files to the remote computer");
  ASSERT_NE(win, 0u) << ReadFile(out_);
  ASSERT_TRUE(ui_.WaitShows(home_, "field")) << ReadFile(dump_);
  ASSERT_TRUE(ui_.WaitShows("Holiday", "row"));
  auto send = ui_.Find("Send", "button");
  ASSERT_TRUE(send);
  EXPECT_TRUE(send->disabled);

  // Into Holiday: select it, then Enter.
  click(win, "Holiday", "row");
  ui_.Tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(ui_.WaitShows(home_ + "/Holiday", "field")) << ReadFile(dump_);
  ASSERT_TRUE(ui_.WaitShows("sunset.jpg", "row"));

  click(win, "beach.jpg", "row");
  ASSERT_TRUE(ui_.WaitShows("1 file selected"));
  click(win, "sunset.jpg", "row", true);
  ASSERT_TRUE(ui_.WaitShows("2 files selected")) << ReadFile(dump_);
  ASSERT_TRUE(Eventually([&] {
    auto s = ui_.Find("Send", "button");
    return s && !s->disabled;
  }));
  click(win, "Send", "button");
  ASSERT_EQ(picker.Wait(std::chrono::seconds(15)), 0) << ReadFile(out_);
  EXPECT_EQ(ReadFile(out_), "picked " + home_ + "/Holiday/beach.jpg\npicked " + home_ + "/Holiday/sunset.jpg\ndone 2\n");
}

TEST_F(PickerE2E, EscapeGivesNothing) {
  Child picker = start({"files"});
  unsigned long win = ui_.WaitWindow("Send files to the remote computer");
  ASSERT_NE(win, 0u) << ReadFile(out_);
  ASSERT_TRUE(ui_.WaitShows("notes.txt", "row"));
  click(win, "notes.txt", "row");
  ASSERT_TRUE(ui_.WaitShows("1 file selected"));
  ui_.Tool({"xdotool", "key", "Escape"});
  ASSERT_EQ(picker.Wait(std::chrono::seconds(15)), 0) << ReadFile(out_);
  EXPECT_EQ(ReadFile(out_), "done 0\n");
}

TEST_F(PickerE2E, TheFolderPickerGoesToATypedPathAndClosingItCancels) {
  Child picker = start({"folder", home_ + "/Holiday/not/made/yet"});
  unsigned long win = ui_.WaitWindow("Choose a folder");
  ASSERT_NE(win, 0u) << ReadFile(out_);
  ASSERT_TRUE(ui_.WaitShows(home_ + "/Holiday", "field")) << ReadFile(dump_);  // the nearest that exists
  EXPECT_FALSE(ui_.Shows("beach.jpg", "row"));                                  // folders only

  click(win, home_ + "/Holiday", "field");
  ui_.Tool({"xdotool", "key", "ctrl+a", "BackSpace"});
  ui_.Tool({"xdotool", "type", "--delay", "15", "../Work"});
  ASSERT_TRUE(ui_.WaitShows("../Work", "field")) << ReadFile(dump_);
  ui_.Tool({"xdotool", "key", "Return"});
  ASSERT_TRUE(ui_.WaitShows(home_ + "/Work", "field")) << ReadFile(dump_);
  click(win, "Select folder", "button");
  ASSERT_EQ(picker.Wait(std::chrono::seconds(15)), 0) << ReadFile(out_);
  EXPECT_EQ(ReadFile(out_), "folder " + home_ + "/Work\n");

  Child again = start({"folder", home_});
  win = ui_.WaitWindow("Choose a folder");
  ASSERT_NE(win, 0u);
  ASSERT_TRUE(ui_.WaitShows("Holiday", "row"));
  ui_.Close(win);
  ASSERT_EQ(again.Wait(std::chrono::seconds(15)), 0) << ReadFile(out_);
  EXPECT_EQ(ReadFile(out_), "cancelled\n");
}

}  // namespace
}  // namespace qm::test
