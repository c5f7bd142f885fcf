// Input for tests: records every record offered to it, inserts nothing while told to fail, and
// reports virtual-desktop metrics that a test sets.
#pragma once

#include <mutex>
#include <vector>

#include "platform/x11/input.h"

namespace qm::platform {

class FakeInput final : public InputSystem {
 public:
  uint32_t SendInput(uint32_t count, const Input* inputs, int size) override;
  int GetSystemMetrics(int index) override;
  // Our own set-1 table, as the X stand-in uses it.
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override;

  void SetVirtualScreen(int left, int top, int width, int height);
  // The next `n` sends insert nothing (-1: every send).
  void Fail(int n);
  // Sends from a thread that is not on the input desktop of `d` insert nothing, as with XTest.
  void RequireInputDesktop(Desktops* d);
  // Every record offered so far (inserted or not), and how many SendInput calls were made.
  std::vector<Input> Sent();
  int Calls();
  void Clear();

 private:
  std::mutex m_;
  std::vector<Input> sent_;
  int calls_ = 0;
  int fail_ = 0;
  Desktops* desktops_ = nullptr;
  int left_ = 0, top_ = 0, width_ = 1920, height_ = 1080;
};

}  // namespace qm::platform
