// Driving a window of the real program on an Xvfb display of the test's own, as a person would:
// xdotool moves the pointer, clicks and types; what the window shows is read from the X
// server's pixels and from the layout tree the window writes after each frame.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <vector>

#include "platform/desktop.h"

#include "support/eventually.h"
#include "support/process.h"
#include "support/window_driver.h"
#include "support/xserver.h"

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

// An X display and a folder of the test's own, and where the window writes its layout tree.
// A fixture derives from it before WindowUser, so both exist when the driver is made.
struct TestScreen {
  Xvfb x_{1920, 1080};
  TempDir dir_;
  std::string dump_ = dir_ / "tree.json";
};

// Whether `win` is known to the desktop as one of the program's windows, as xprop reads it: the
// program's WM_CLASS, and the brand mark as its _NET_WM_ICON at every size of the menu entry's
// icon (read whole: xprop stops at a few hundred kB unless told).
inline ::testing::AssertionResult ProgramsWindow(WindowDriver& d, unsigned long win) {
  const RunResult r = d.Tool({"xprop", "-len", "4000000", "-id", std::to_string(win), "WM_CLASS", "_NET_WM_ICON"});
  if (r.status != 0) return ::testing::AssertionFailure() << "xprop: " << r.err;
  const std::string wmClass = "WM_CLASS(STRING) = \"" + std::string(platform::kWindowInstance) + "\", \"" +
                              platform::kWindowClass + "\"\n";
  if (r.out.find(wmClass) == std::string::npos) {
    return ::testing::AssertionFailure() << "no " << wmClass << "in " << r.out.substr(0, 200);
  }
  std::vector<int> sizes, want(std::begin(platform::kIconSizes), std::end(platform::kIconSizes));
  const std::regex icon("Icon \\((\\d+) x (\\d+)\\):");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), icon); it != std::sregex_iterator(); ++it) {
    if ((*it)[1] != (*it)[2]) return ::testing::AssertionFailure() << "an icon that is not square: " << it->str();
    sizes.push_back(std::stoi((*it)[1]));
  }
  std::sort(sizes.begin(), sizes.end());
  if (sizes != want) {
    std::string got;
    for (int s : sizes) got += std::to_string(s) + " ";
    return ::testing::AssertionFailure() << "icon sizes: " << (got.empty() ? "none" : got) << "\n"
                                         << r.out.substr(0, 200);
  }
  return ::testing::AssertionSuccess();
}

// The shared window driver's moves, with what these tests add: the tree as JSON, the fields
// in drawing order and filling them.
class WindowUser {
 public:
  WindowUser(const Xvfb& x, std::string dump) : treeFile_(dump), driver_(x.display(), dump) {}

  RunResult tool(std::vector<std::string> argv) const { return driver_.Tool(argv); }
  // The window's id once it is mapped, or 0.
  unsigned long waitWindow(const std::string& name) const { return driver_.WaitWindow(name); }
  // The window's last layout tree.
  nlohmann::json tree() const {
    auto j = nlohmann::json::parse(ReadFile(treeFile_), nullptr, false);
    return j.is_discarded() ? nlohmann::json::array() : j;
  }
  // A node's text as one line (a wrapped text has its line breaks where it wrapped).
  static std::string oneLine(const nlohmann::json& n) {
    std::string s = n.value("text", "");
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  }
  // The first node of `kind` showing `text`; null when none.
  nlohmann::json node(const std::string& text, const std::string& kind = "text") const {
    for (const auto& n : tree()) {
      if (n.value("kind", "") == kind && oneLine(n) == text) return n;
    }
    return nullptr;
  }
  bool hasText(const std::string& text, const std::string& kind = "text") const {
    return !node(text, kind).is_null();
  }
  // A text shown in the given colour slot.
  bool shows(const std::string& text, const std::string& slot) const {
    auto n = node(text);
    return !n.is_null() && n.value("slot", "") == slot;
  }
  Box find(const std::string& text, const std::string& kind) const {
    auto n = node(text, kind);
    if (n.is_null()) {
      ADD_FAILURE() << "no " << kind << " " << text;
      return {};
    }
    auto r = n["rect"];
    return {r[0], r[1], r[2], r[3]};
  }
  void clickIn(unsigned long win, Box b) const {
    tool({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(b.cx()), std::to_string(b.cy())});
    tool({"xdotool", "click", "1"});
  }
  void type(const std::string& text) const { tool({"xdotool", "type", "--delay", "20", text}); }
  void key(const std::string& keys) const { tool({"xdotool", "key", keys}); }
  // The n-th field of the window (in drawing order).
  nlohmann::json field(int n) const {
    int i = 0;
    for (const auto& f : tree()) {
      if (f.value("kind", "") == "field" && i++ == n) return f;
    }
    return nullptr;
  }
  // Clicks into the n-th field and replaces its text, as a person does: click, wait for the
  // caret, select all and delete, then type; `shown` is what the field shows afterwards
  // (bullets for a masked one). False (with the reason logged) when it does not get there.
  bool fill(unsigned long win, int n, const std::string& text, std::string shown = "") const {
    if (shown.empty()) shown = text;
    for (int attempt = 0; attempt < 3; attempt++) {
      auto f = field(n);
      if (f.is_null()) break;
      auto r = f["rect"];
      clickIn(win, {r[0], r[1], r[2], r[3]});
      if (!Eventually([&] { return field(n).value("focused", false); }, std::chrono::seconds(5))) continue;
      key("ctrl+a");
      key("BackSpace");
      if (!Eventually([&] { return field(n).value("role", "") == "hint"; }, std::chrono::seconds(5))) continue;
      if (!text.empty()) type(text);
      if (Eventually([&] { return field(n).value("text", "") == shown || (text.empty() && field(n).value("role", "") == "hint"); },
                     std::chrono::seconds(5))) {
        return true;
      }
    }
    ADD_FAILURE() << "field " << n << " does not show " << shown << ": " << field(n).dump();
    return false;
  }
  // The colour of one pixel of the screen, 0xRRGGBB.
  uint32_t pixel(int x, int y) const { return driver_.Pixel(x, y); }
  // What a window manager sends when the user closes the window.
  void closeWindow(unsigned long win) const { driver_.Close(win); }
  ::testing::AssertionResult programsWindow(unsigned long win) const { return ProgramsWindow(driver_, win); }

 private:
  std::string treeFile_;
  mutable WindowDriver driver_;
};

}  // namespace qm::test
