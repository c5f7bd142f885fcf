// Test support: an Xorg server with the dummy video driver, for tests that need several RandR
// monitors (Xvfb ignores xrandr --setmonitor). Needs root, as Xorg does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qm::test {

struct XMonitor {
  std::string name;
  int x = 0, y = 0, w = 0, h = 0;
  bool primary = false;
};

class XorgDummy {
 public:
  // A screen of width × height whose monitors are exactly `monitors` (RandR 1.5 monitors on no
  // output, so they can lie anywhere on the screen).
  XorgDummy(int width, int height, const std::vector<XMonitor>& monitors);
  ~XorgDummy();
  XorgDummy(const XorgDummy&) = delete;
  XorgDummy& operator=(const XorgDummy&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // Why it is not ok: the failed step and the end of the server's log.
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why);

  std::unique_ptr<TempDir> dir_;
  Child child_;
  std::string display_;
  std::string error_;
};

}  // namespace qm::test
