#include "app/roles.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/flags_testing.h"
#include "platform/flags.h"

namespace qm::app {
namespace {

TEST(Roles, WantsConsole) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"-headless"}, true},
      {{"-config=x", "-probe=ID"}, true},
      {{"--probe", "ID"}, true},
      {{"-config", "probe"}, true},  // a value that names a console role counts too
      {{"-version"}, true},
      {{"-h"}, true},
      {{"--help"}, true},
      {{"-uninstall", "-quiet"}, true},
      {{"-uninstall"}, false},
      {{"-quiet"}, false},
      {{"-service"}, false},
      {{"-worker"}, false},
      {{"-service-manager"}, false},
      {{"-finish-uninstall=/x"}, false},
      {{"-copied-files"}, false},
      {{"-copy-files"}, false},
      {{"-connect", "ID"}, false},
      {{"-apply-settings=f.json"}, true},
      {{"-show-identity"}, true},
      {{"-install-service"}, true},
      {{"---install"}, true},
      {{"extra", "headless"}, true},  // arguments after the first non-flag count as well
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WantsConsole(c.args), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(Roles, RoleTableOrder) {
  struct Case {
    std::vector<std::string> args;
    Role want;
  } cases[] = {
      {{}, Role::Window},
      {{"-version", "-probe", "X", "-headless"}, Role::Version},
      {{"-finish-uninstall", "/opt/q", "-install"}, Role::FinishUninstall},
      {{"-finish-uninstall="}, Role::Window},
      {{"-copied-files", "-copy-files"}, Role::CopiedFiles},
      {{"-copy-files", "-service-manager"}, Role::CopyFiles},
      {{"-service-manager", "-service"}, Role::ServiceManager},
      {{"-service", "-worker"}, Role::Service},
      {{"-worker", "-install"}, Role::Worker},
      {{"-install", "-uninstall"}, Role::Install},
      {{"-uninstall", "-quiet", "-install-service"}, Role::UninstallQuiet},
      {{"-uninstall", "-install-service"}, Role::UninstallWindow},
      {{"-install-service", "-uninstall-service"}, Role::InstallService},
      {{"-uninstall-service", "-start-service"}, Role::UninstallService},
      {{"-start-service", "-stop-service"}, Role::StartService},
      {{"-stop-service", "-apply-settings=f"}, Role::StopService},
      {{"-apply-settings=f", "-show-identity"}, Role::ApplySettings},
      {{"-show-identity", "-probe=X"}, Role::ShowIdentity},
      {{"-probe", "X", "-headless"}, Role::Probe},
      {{"-probe=", "-headless"}, Role::Headless},
      {{"-headless"}, Role::Headless},
      {{"-setup", "-connect", "X"}, Role::Window},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseRole(ParsedFlags(c.args)), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(Roles, TheTableNamesEachRoleOnceAndOnlyFlagsThatExist) {
  Flags f;
  platform::FlagSet fs("quillomar");
  DefineFlags(fs, f);
  std::set<std::string> names;
  for (const RoleRow& row : Roles()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_STREQ(RoleName(row.role), row.name);
    for (std::string_view flag : row.console) {
      if (!flag.empty()) EXPECT_TRUE(fs.Defined(std::string(flag))) << row.name << ": " << flag;
    }
    // A role's console flags ask for a console only all together.
    if (row.console[1].empty()) continue;
    EXPECT_TRUE(WantsConsole({"-" + std::string(row.console[0]), "-" + std::string(row.console[1])})) << row.name;
    EXPECT_FALSE(WantsConsole({"-" + std::string(row.console[0])})) << row.name;
  }
  EXPECT_STREQ(RoleName(Role::UninstallQuiet), "uninstall -quiet");
  EXPECT_STREQ(RoleName(Role::Window), "window");
}

}  // namespace
}  // namespace qm::app
