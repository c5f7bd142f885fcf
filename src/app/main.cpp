// The program's entry: flags, console, and the role that the table of app/roles.h chooses.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/gui.h"
#include "app/roles.h"
#include "app/version.h"
#include "core/app.h"
#include "platform/console.h"
#include "platform/flags.h"
#include "platform/process.h"
#include "platform/services/elevation.h"
#include "platform/services/manager/manager.h"
#include "platform/services/services.h"
#include "service/install.h"
#include "setup/setup.h"
#include "ui/kit/error_box.h"

namespace qm::app {

#ifdef QUILLOMAR_TEST_PROGRAM
#ifdef QUILLOMAR_TEST_VERSION
// Taken by the linker instead of the library's: this test build reports a newer version.
std::string programVersion() { return QUILLOMAR_TEST_VERSION; }
#endif

namespace {
// Only the suite's own builds of the program: the account service and the web site (with its
// release key) of a test.
void testServices(core::AppOptions& o) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (!env("QUILLOMAR_TEST_ACCOUNT_URL").empty()) {
    o.Account = core::AppOptions::AccountService{env("QUILLOMAR_TEST_ACCOUNT_URL"), env("QUILLOMAR_TEST_ACCOUNT_CA")};
  }
  if (!env("QUILLOMAR_TEST_WEB_URL").empty()) {
    o.Web = core::AppOptions::WebSite{env("QUILLOMAR_TEST_WEB_URL"), env("QUILLOMAR_TEST_WEB_CA"),
                                      env("QUILLOMAR_TEST_RELEASE_KEY")};
  }
}
}  // namespace
#endif

namespace {

int run(int argc, char** argv, const Program& program) {
  std::vector<std::string> args(argv + 1, argv + argc);

  Flags flags;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, flags);

  bool console = WantsConsole(args);
  if (console) platform::AttachConsole();
  // Without a console a failure to start is told in a box of the toolkit's, also before any
  // other window has opened (where no display is, it goes to standard error and the system log).
  platform::SetMessageBoxHandler(ui::toolkitErrorBox());

  auto parsed = fs.Parse(args);
  if (parsed.outcome == platform::FlagSet::Outcome::Help) {
    std::fputs(fs.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == platform::FlagSet::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), fs.Usage().c_str());
    return 2;
  }

  ApplySavedTheme(flags);  // before any role, so every window opens in the saved theme

  const RoleRow& row = RowOf(ChooseRole(flags));
  RoleCall call{flags, console, "", program};
  if (!row.early) {
    // The roles from here on are handed this executable's path (empty when it cannot be found).
    call.ownPath = platform::ExecutablePath().value_or("");
    // The service manager that a root step starts when none answers: the installed copy, so
    // that once the program is installed nothing of the folder it was installed from serves as
    // root; before that, this program itself.
    platform::SetServiceManagerCommand([ownPath = call.ownPath] {
      std::string exe = ownPath;
      if (auto paths = setup::RegisteredOrDefaultPaths(); paths.ok() && setup::Registered(*paths)) exe = paths->Exe();
      return exe.empty() ? std::vector<std::string>{} : service::managerCommand(exe);
    });
  }
  return row.run(call);
}

}  // namespace
}  // namespace qm::app

int main(int argc, char** argv) {
  // Before anything else: who asked for a step with administrator rights is known only while
  // the asking process is still there to be checked.
  qm::platform::TakeElevationRequester();
  qm::app::Program program;
  program.serviceManager = qm::platform::RunServiceManager;
#ifdef QUILLOMAR_TEST_PROGRAM
  program.amendApp = qm::app::testServices;
#endif
  return qm::app::run(argc, argv, program);
}
