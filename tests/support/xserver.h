// Test support: an X server of the test's own on a free display number.
#pragma once

#include <string>

#include "support/process.h"

namespace qm::test {

// Xvfb with one screen (default 1920x1080x24), started on a display number it picks itself.
class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080, int depth = 24);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", ready to be used as DISPLAY.
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

}  // namespace qm::test
