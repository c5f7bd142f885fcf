// Test support: xclip as another program on the desktop's clipboard (the CLIPBOARD selection).
#pragma once

#include <string>

#include "support/process.h"

namespace qm::test {

// xclip owning the selection with `data` offered as `target`, until another program takes the
// selection over or this is destroyed.
class XclipCopy {
 public:
  XclipCopy(const std::string& display, const std::string& data, const std::string& target = "UTF8_STRING");
  bool Running() { return child_.Running(); }

 private:
  TempDir dir_;  // holds the data file; outlives the child
  Child child_;
};

// What the selection gives for `target`, read by xclip (status 0 when it gave something).
RunResult XclipPaste(const std::string& display, const std::string& target = "UTF8_STRING");

}  // namespace qm::test
