// Test support: Debian's chromium, headless, with a fresh profile, opening one page.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace qm::test {

class Chromium {
 public:
  // Whether the chromium program is installed.
  static bool Available();

  // `extraArgs` go before the page's address.
  explicit Chromium(const std::string& url, const std::vector<std::string>& extraArgs = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Its standard output and error so far (for failure messages).
  std::string Log() const;

 private:
  TempDir dir_;
  Child child_;
};

}  // namespace qm::test
