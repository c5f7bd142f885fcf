// The window application driven as a person would, on an Xvfb display of the test's own:
// xdotool moves the pointer, clicks and types; the test reads what the window shows from the X
// server's pixels and from the layout tree the window writes after each frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/xserver.h"

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {
namespace {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()) << "Xvfb did not start"; }

  RunResult tool(std::vector<std::string> argv) {
    return RunProgram(argv, {{"DISPLAY", x_.display()}}, "", std::chrono::seconds(20));
  }
  // The window's id once it is mapped, or 0.
  unsigned long waitWindow(const std::string& name) {
    unsigned long id = 0;
    Eventually([&] {
      RunResult r = tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
      if (r.status != 0 || r.out.empty()) return false;
      id = std::stoul(r.out);
      return true;
    }, std::chrono::seconds(20));
    return id;
  }
  // The window's last layout tree.
  nlohmann::json tree() {
    auto j = nlohmann::json::parse(ReadFile(dump_), nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j;
  }
  bool hasText(const std::string& text, const std::string& kind = "text") {
    for (const auto& n : tree()) {
      if (n.value("kind", "") == kind && n.value("text", "") == text) return true;
    }
    return false;
  }
  Box find(const std::string& text, const std::string& kind) {
    for (const auto& n : tree()) {
      if (n.value("kind", "") == kind && n.value("text", "") == text) {
        auto r = n["rect"];
        return {r[0], r[1], r[2], r[3]};
      }
    }
    ADD_FAILURE() << "no " << kind << " " << text;
    return {};
  }
  void clickIn(unsigned long win, Box b) {
    tool({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(b.cx()), std::to_string(b.cy())});
    tool({"xdotool", "click", "1"});
  }
  // The colour of one pixel of the screen, 0xRRGGBB.
  uint32_t pixel(int x, int y) {
    Display* d = XOpenDisplay(x_.display().c_str());
    if (!d) return 0xFFFFFFFF;
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    uint32_t v = img ? uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF : 0xFFFFFFFF;
    if (img) XDestroyImage(img);
    XCloseDisplay(d);
    return v;
  }
  // What a window manager sends when the user closes the window.
  void closeWindow(unsigned long win) {
    Display* d = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, win, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
  }

  Xvfb x_{1920, 1080};
  TempDir dir_;
  std::string dump_ = dir_ / "tree.json";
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
  unsetenv(platform::kRootVariable);

  Child app({BuiltProgram("quillomar")},
            {{"DISPLAY", x_.display()}, {"QUILLOMAR_ROOT", root}, {"QUILLOMAR_LAYOUT_DUMP", dump_}},
            dir_ / "stderr.txt");
  unsigned long win = waitWindow("Quillomar");
  ASSERT_NE(win, 0u) << ReadFile(dir_ / "stderr.txt");
  RunResult geo = tool({"xdotool", "getwindowgeometry", std::to_string(win)});
  EXPECT_NE(geo.out.find("Geometry: 1120x760"), std::string::npos) << geo.out;

  ASSERT_TRUE(Eventually([&] { return hasText("Quillomar"); }));
  EXPECT_EQ(pixel(5, 5), 0x1E1E1Eu);  // the dark Window colour: the saved theme was set first
  for (const char* section : {"Connect to a computer", "This computer", "Your computers", "Settings"}) {
    EXPECT_TRUE(hasText(section, "placeholder")) << section;
  }

  // A person moves over the window, clicks and types: the window goes on showing itself.
  Box settings = find("Settings", "placeholder");
  clickIn(win, settings);
  tool({"xdotool", "type", "--delay", "20", "hello"});
  tool({"xdotool", "mousemove", "--window", std::to_string(win), "10", "700"});
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(hasText("Settings", "placeholder"));
  EXPECT_EQ(pixel(5, 5), 0x1E1E1Eu);

  closeWindow(win);
  EXPECT_EQ(app.Wait(std::chrono::seconds(15)), 0);
  EXPECT_NE(ReadFile(log).find("main window: "), std::string::npos) << ReadFile(log);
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
