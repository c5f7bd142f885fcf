// Test support: a small X client that draws known content on a test's X server and witnesses
// what reached the server (pointer position and buttons, pressed keys, events at a window).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {

struct XCursor {
  int x = 0, y = 0;  // the hot spot's screen position
  int width = 0, height = 0, hotX = 0, hotY = 0;
  std::vector<uint32_t> argb;  // premultiplied, rows top-down
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return impl_ != nullptr; }

  // Fills a rectangle of the root window with 0xRRGGBB (on a TrueColor screen) and waits
  // until the server has drawn it.
  void Fill(int x, int y, int w, int h, uint32_t rgb);
  void WarpPointer(int x, int y);
  // Moves the pointer as a device would (through XTest), where WarpPointer moves it as a
  // program does.
  void MovePointer(int x, int y);
  // The pointer's position and its button mask (Button1Mask = 1 << 8, and so on).
  void Pointer(int* x, int* y, unsigned* mask);
  // Whether the key that produces `keysym` is down now.
  bool KeyDown(unsigned long keysym);
  XCursor Cursor();
  // Gives the root window a cursor of its own, an opaque white square of `size` pixels with
  // its hot spot at the top-left corner; 0 gives back the server's default.
  void SetRootCursor(int size);

  // Opens a window over the whole screen that takes the input focus and records button
  // presses ("press 4") and key presses and releases ("key a down", "key a up").
  void OpenEventWindow();
  // The events recorded until `quiet` passes without a new one (or `total` runs out).
  std::vector<std::string> Events(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                  std::chrono::milliseconds total = std::chrono::milliseconds(5000));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
