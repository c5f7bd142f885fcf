// The program's roles: one row each, in the order the flags are tested, with its name, the flags
// that ask for a console, its condition and what runs. The console decision, the choice of role
// and the entry's dispatch (main.cpp) all read this one table.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"

namespace qm::core {
struct AppOptions;
}

namespace qm::app {

// The roles, in the table's order.
enum class Role {
  Version,
  FinishUninstall,
  CopiedFiles,
  CopyFiles,
  ServiceManager,
  Service,
  Worker,
  Install,
  UninstallQuiet,
  UninstallWindow,
  InstallService,
  UninstallService,
  StartService,
  StopService,
  ApplySettings,
  ShowIdentity,
  Probe,
  Headless,
  Window,
};

// What only the program's own file gives the roles.
struct Program {
  // The service manager's process, which the program alone links.
  int (*serviceManager)() = nullptr;
  // The suite's builds of the program: their account service and web site.
  void (*amendApp)(core::AppOptions& o) = nullptr;
};

// What a role is handed.
struct RoleCall {
  const Flags& flags;
  bool console = false;
  // This executable's path: empty for the early roles, and where it cannot be found.
  std::string ownPath;
  const Program& program;
};

struct RoleRow {
  Role role;
  const char* name;
  // The flags that, all of them among the arguments, ask for a console (WantsConsole); an
  // empty one counts for nothing, so a role without a console names none.
  std::array<std::string_view, 2> console;
  bool (*chosen)(const Flags& f);
  // Runs before this executable's path is looked up and the service manager's command is set:
  // the finishing step and the clipboard helpers, which are handed neither.
  bool early;
  int (*run)(const RoleCall& c);
};

// The table, in its order.
std::span<const RoleRow> Roles();
const RoleRow& RowOf(Role r);
const char* RoleName(Role r);

// True when the arguments ask for a console role: every argument (flag values and arguments
// after the first non-flag too) is cut at its first "=" and stripped of its leading dashes, and
// the names so found hold every console flag of some role, or ask for help.
bool WantsConsole(const std::vector<std::string>& args);

// The first role of the table whose condition holds.
Role ChooseRole(const Flags& f);

}  // namespace qm::app
