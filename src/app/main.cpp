// The program's entry: flags, console, and the choice of role.
#include <cstdio>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/startup.h"
#include "base/buildinfo.h"
#include "platform/console.h"
#include "platform/flags.h"

namespace qm::app {
namespace {

// A role whose code is not part of this build yet: say so plainly and fail.
int notBuilt(Role r) {
  std::fprintf(stderr, "quillomar: the %s role is not built yet\n", RoleName(r));
  return 1;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);

  Flags flags;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, flags);

  bool console = WantsConsole(args);
  if (console) platform::AttachConsole();

  auto parsed = fs.Parse(args);
  if (parsed.outcome == platform::FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == platform::FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), fs.Usage().c_str());
    return 2;
  }

  Role role = ChooseRole(flags);
  switch (role) {
    case Role::Version:
      std::printf("quillomar %s\n", std::string(build::kVersion).c_str());
      return 0;
    default:
      return notBuilt(role);
  }
}

}  // namespace
}  // namespace qm::app

int main(int argc, char** argv) { return qm::app::run(argc, argv); }
