// Test support: driving a window of ours on an X server of the test's own as a person would
// (xdotool moves the pointer, clicks and types) and reading what it shows from the layout tree
// that test builds write after each frame (QUILLOMAR_LAYOUT_DUMP) and from the server's pixels.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace qm::test {

// One node of a window's layout tree, as the window wrote it.
struct ShownNode {
  std::string kind, text, role, slot;
  int x = 0, y = 0, w = 0, h = 0;
  bool disabled = false;
  bool focused = false;  // an editor that has the keyboard focus
  int cx() const { return x + w / 2; }
  int cy() const { return y + h / 2; }
};

class WindowDriver {
 public:
  WindowDriver(std::string display, std::string dumpPath);

  // Runs a tool (xdotool, xclip) against the display.
  RunResult Tool(const std::vector<std::string>& argv);
  // The id of the visible window named exactly `name` once it is mapped, or 0; never `besides`,
  // so that a second window of one name can be told from the first.
  unsigned long WaitWindow(const std::string& name, std::chrono::seconds timeout = std::chrono::seconds(20),
                           unsigned long besides = 0);
  // The process that owns a window (0 when unknown).
  int WindowPID(unsigned long win);

  // The last layout tree; a wrapped text's lines are joined by blanks.
  std::vector<ShownNode> Tree();
  // The first node of `kind` showing `text`.
  std::optional<ShownNode> Find(const std::string& text, const std::string& kind = "text");
  bool Shows(const std::string& text, const std::string& kind = "text") { return Find(text, kind).has_value(); }
  // Waits until the window shows `text` (true) or the time is up.
  bool WaitShows(const std::string& text, const std::string& kind = "text",
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Moves the pointer to the node's middle and clicks the left button.
  void Click(unsigned long win, const ShownNode& n);
  // Finds the node and clicks it; false when the window does not show it.
  bool Click(unsigned long win, const std::string& text, const std::string& kind);
  // What a window manager sends when the user closes the window.
  void Close(unsigned long win);
  // The colour of one pixel of the screen, 0xRRGGBB.
  uint32_t Pixel(int x, int y);

 private:
  std::string display_, dump_;
};

}  // namespace qm::test
