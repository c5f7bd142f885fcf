// The demonstration's viewer side, driven as a person would drive it: xdotool clicks into the
// main window's connect form and types the host's ID and password, and the two windows are saved
// as pictures once they show what a person would look at (the remote screen in the session
// window, the saved computer's picture on its tile in the main window). Where the controls are
// is read from the layout tree the window writes after each frame (QUILLOMAR_LAYOUT_DUMP).
//
//   quillomar-demo-view reachable
//       status 0 when the display that DISPLAY names can be opened
//   quillomar-demo-view connect TREE ID PASSWORD NAME MAIN.png SESSION.png
//       connects from the main window whose tree is TREE and saves both windows
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stb/stb_image_write.h>

// Xlib last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// Runs a program to its end and gives what it printed (nothing when it failed).
std::string run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Json tree(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = Json::parse(ss.str(), nullptr, false);
  return j.is_array() ? j : Json::array();
}

Box rect(const Json& n) { return {n["rect"][0], n["rect"][1], n["rect"][2], n["rect"][3]}; }

// The first node of `kind` (showing `text` when given); null when none.
Json node(const std::string& treePath, const std::string& kind, const std::string& text = "") {
  for (const auto& n : tree(treePath)) {
    if (n.value("kind", "") == kind && (text.empty() || n.value("text", "") == text)) return n;
  }
  return nullptr;
}

Json field(const std::string& treePath, int index) {
  int i = 0;
  for (const auto& n : tree(treePath)) {
    if (n.value("kind", "") == "field" && i++ == index) return n;
  }
  return nullptr;
}

// The visible window named exactly `name`, or 0.
unsigned long findWindow(const std::string& name) {
  std::string out = run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"});
  return out.empty() ? 0 : std::stoul(out);
}

void click(unsigned long win, Box b) {
  run({"xdotool", "mousemove", "--window", std::to_string(win), std::to_string(b.x + b.w / 2),
       std::to_string(b.y + b.h / 2)});
  run({"xdotool", "click", "1"});
}

// Clicks into the field, empties it and types `text`, until the field shows `shown`.
bool fill(const std::string& treePath, unsigned long win, int index, const std::string& text, const std::string& shown) {
  for (int attempt = 0; attempt < 3; attempt++) {
    Json f = field(treePath, index);
    if (f.is_null()) return false;
    click(win, rect(f));
    if (!within(5s, [&] { return field(treePath, index).value("focused", false); })) continue;
    run({"xdotool", "key", "ctrl+a", "BackSpace"});
    run({"xdotool", "type", "--delay", "20", text});
    if (within(5s, [&] { return field(treePath, index).value("text", "") == shown; })) return true;
  }
  return false;
}

// Saves what a window shows on the screen as a PNG.
bool savePicture(unsigned long win, const std::string& path) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XWindowAttributes a{};
  bool ok = false;
  Window child;
  int x = 0, y = 0;
  if (XGetWindowAttributes(d, win, &a) && XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (img) {
      std::vector<uint8_t> rgb;
      rgb.reserve(size_t(a.width) * size_t(a.height) * 3);
      for (int py = 0; py < a.height; py++) {
        for (int px = 0; px < a.width; px++) {
          unsigned long p = XGetPixel(img, px, py);
          rgb.insert(rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        }
      }
      XDestroyImage(img);
      ok = stbi_write_png(path.c_str(), a.width, a.height, 3, rgb.data(), a.width * 3) != 0;
    }
  }
  XCloseDisplay(d);
  return ok;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "demo-view: %s\n", why.c_str());
  return 1;
}

int connect(const std::string& treePath, const std::string& id, const std::string& password, const std::string& name,
            const std::string& mainPNG, const std::string& sessionPNG) {
  unsigned long main = 0;
  if (!within(60s, [&] { return (main = findWindow("Quillomar")) != 0; })) return fail("the main window did not open");
  if (!within(30s, [&] { return !node(treePath, "text", "Connect to a computer").is_null(); })) {
    return fail("the main window shows no connect form");
  }
  std::string bullets;
  for (size_t i = 0; i < password.size(); i++) bullets += "\xE2\x80\xA2";
  if (!fill(treePath, main, 0, id, id) || !fill(treePath, main, 1, password, bullets) ||
      !fill(treePath, main, 2, name, name)) {
    return fail("the connect form could not be filled in");
  }
  Json button = node(treePath, "button", "Connect");
  if (button.is_null()) return fail("the connect form has no Connect button");
  click(main, rect(button));
  std::printf("demo-view: typed the ID and the password into the connect form and pressed Connect\n");

  // The session window opens over the main window: it moves beside it, so both can be seen.
  unsigned long session = 0;
  if (!within(90s, [&] { return (session = findWindow(name + " \xE2\x80\x94 Quillomar")) != 0; })) {
    Json bad = nullptr;
    for (const auto& n : tree(treePath)) {
      if (n.value("slot", "") == "Bad") bad = n;
    }
    return fail("no session window opened" + (bad.is_null() ? "" : ": " + bad.value("text", "")));
  }
  XWindowAttributes a{};
  if (Display* d = XOpenDisplay(nullptr)) {
    XGetWindowAttributes(d, main, &a);
    XCloseDisplay(d);
  }
  run({"xdotool", "windowmove", std::to_string(session), std::to_string(a.width + 16), "0"});
  const std::string sessionTree = treePath + ".2";
  if (!within(60s, [&] {
        Json img = node(sessionTree, "image");
        return !img.is_null() && int(img["rect"][2]) > 0;
      })) {
    return fail("the session window shows no picture of the remote screen");
  }
  std::this_thread::sleep_for(1500ms);  // a few more frames of the moving screen
  if (!savePicture(session, sessionPNG)) return fail("could not save " + sessionPNG);
  std::printf("demo-view: the session window shows the remote screen: %s\n", sessionPNG.c_str());

  // The computer is saved, and the session window's first picture of it reaches its tile.
  auto tileImage = [&] {
    Json t = tree(treePath);
    for (const auto& tile : t) {
      if (tile.value("kind", "") != "tile" || tile.value("text", "") != name) continue;
      Box b = rect(tile);
      for (const auto& n : t) {
        Box r = rect(n);
        if (n.value("kind", "") == "image" && r.x >= b.x && r.y >= b.y && r.x + r.w <= b.x + b.w && r.y + r.h <= b.y + b.h) {
          return true;
        }
      }
    }
    return false;
  };
  if (!within(60s, tileImage)) return fail("the saved computer's tile shows no picture");
  std::this_thread::sleep_for(500ms);
  if (!savePicture(main, mainPNG)) return fail("could not save " + mainPNG);
  std::printf("demo-view: the main window shows the saved computer with its picture: %s\n", mainPNG.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "reachable") {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XCloseDisplay(d);
    return 0;
  }
  if (args.size() == 7 && args[0] == "connect") return connect(args[1], args[2], args[3], args[4], args[5], args[6]);
  std::fprintf(stderr,
               "usage: quillomar-demo-view reachable\n"
               "       quillomar-demo-view connect TREE ID PASSWORD NAME MAIN.png SESSION.png\n");
  return 2;
}
