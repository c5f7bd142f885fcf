// Test support: X servers of the test's own, each on a display number it picks itself.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace qm::test {

// Starts an X server whose arguments contain "{fd}" where the server is to be told the file
// descriptor to report its display number on (-displayfd). Returns ":N" once the server is
// ready, or "" when it did not come up within 20 s.
std::string StartXServer(Child* child, std::vector<std::string> argv, const std::string& logPath = "");

// Xvfb with one screen (default 1920x1080x24) and RandR; `extra` arguments go last (for
// example {"-extension", "MIT-SHM"} for a server without shared memory).
class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080, int depth = 24, std::vector<std::string> extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", ready to be used as DISPLAY.
  const std::string& display() const { return display_; }

  // Ends the server but keeps its display number until this object ends, so a client that
  // reconnects to display() finds nothing instead of another test's new server on that number.
  void Stop();

 private:
  Child child_;
  std::string display_;
  int reserved_ = -1;
};

}  // namespace qm::test
