#include "support/window_driver.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/eventually.h"

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qm::test {

WindowDriver::WindowDriver(std::string display, std::string dumpPath)
    : display_(std::move(display)), dump_(std::move(dumpPath)) {}

RunResult WindowDriver::Tool(const std::vector<std::string>& argv) {
  return RunProgram(argv, {{"DISPLAY", display_}}, "", std::chrono::seconds(20));
}

unsigned long WindowDriver::WaitWindow(const std::string& name, std::chrono::seconds timeout,
                                       unsigned long besides) {
  unsigned long id = 0;
  Eventually([&] {
    RunResult r = Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
    if (r.status != 0) return false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      const unsigned long found = std::stoul(line);
      if (found == besides) continue;
      id = found;
      return true;
    }
    return false;
  }, timeout);
  return id;
}

int WindowDriver::WindowPID(unsigned long win) {
  RunResult r = Tool({"xdotool", "getwindowpid", std::to_string(win)});
  return r.status == 0 && !r.out.empty() ? std::stoi(r.out) : 0;
}

std::vector<ShownNode> WindowDriver::Tree() {
  std::vector<ShownNode> out;
  auto j = nlohmann::json::parse(ReadFile(dump_), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  for (const auto& n : j) {
    ShownNode s;
    s.kind = n.value("kind", "");
    s.text = n.value("text", "");
    for (char& c : s.text) {
      if (c == '\n') c = ' ';
    }
    s.role = n.value("role", "");
    s.slot = n.value("slot", "");
    s.disabled = n.value("disabled", false);
    s.focused = n.value("focused", false);
    if (n.contains("rect") && n["rect"].size() == 4) {
      s.x = n["rect"][0];
      s.y = n["rect"][1];
      s.w = n["rect"][2];
      s.h = n["rect"][3];
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<ShownNode> WindowDriver::Find(const std::string& text, const std::string& kind) {
  for (ShownNode& n : Tree()) {
    if (n.kind == kind && n.text == text) return n;
  }
  return std::nullopt;
}

bool WindowDriver::WaitShows(const std::string& text, const std::string& kind, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Shows(text, kind); }, timeout);
}

void WindowDriver::Click(unsigned long win, const ShownNode& n) {
  Tool({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(n.cx()), std::to_string(n.cy())});
  Tool({"xdotool", "click", "1"});
}

bool WindowDriver::Click(unsigned long win, const std::string& text, const std::string& kind) {
  auto n = Find(text, kind);
  if (!n) return false;
  Click(win, *n);
  return true;
}

void WindowDriver::Close(unsigned long win) {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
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

uint32_t WindowDriver::Pixel(int x, int y) {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return 0xFFFFFFFF;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  uint32_t v = img ? uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF : 0xFFFFFFFF;
  if (img) XDestroyImage(img);
  XCloseDisplay(d);
  return v;
}

}  // namespace qm::test
