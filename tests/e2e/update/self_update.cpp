// One self-update of the installed copy under the platform root of the environment, in a
// process of its own: the update tests run it as the standard user (the update starts threads,
// which a forked copy of the test's process must not). Prints what it came to, as one line.
//   self_update <web-site-url> <ca-file> <release-key>
#include <cstdio>

#include "e2e/update/one_update.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: self_update web-site-url ca-file release-key\n");
    return 2;
  }
  auto paths = qm::setup::DefaultPaths();
  if (!paths.ok()) {
    std::fprintf(stderr, "%s\n", paths.error().Message().c_str());
    return 1;
  }
  std::vector<std::string> steps;
  bool ended = false;
  qm::Error e = qm::test::OneUpdate({argv[1], argv[2], argv[3]}, *paths, steps, ended);
  std::printf("%s\n", qm::test::UpdateOutcome(e, steps, ended).c_str());
  return 0;
}
