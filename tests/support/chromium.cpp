#include "support/chromium.h"

#include <unistd.h>

namespace qm::test {

bool Chromium::Available() { return access("/usr/bin/chromium", X_OK) == 0; }

Chromium::Chromium(const std::string& url, const std::vector<std::string>& extraArgs) {
  // As root the sandbox cannot run; everything that would reach for the network is off.
  std::vector<std::string> argv = {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                   "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                   "--disable-sync", "--disable-default-apps", "--disable-extensions",
                                   "--user-data-dir=" + dir_ / "profile"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.push_back(url);
  child_ = Child(argv, {}, dir_ / "chromium.log");
}

Chromium::~Chromium() { child_.Stop(15, std::chrono::milliseconds(2000)); }

std::string Chromium::Log() const { return ReadFile(dir_ / "chromium.log"); }

}  // namespace qm::test
