// The command-line steps on the service that need no service: showing the identity, and the
// choice between asking the service manager and elevating. The steps that act on the service
// run end to end in tests/e2e/install.
#include "app/service_cli.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/change.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/services.h"
#include "support/process.h"

namespace qm::app {
namespace {

TEST(ShowIdentity, PrintsTheIdentityOfTheFileItResolvesMakingOneWhenThereIsNone) {
  test::TempDir root;
  std::map<std::string, std::string> env{{platform::kRootVariable, root.path()}};
  auto first = test::RunProgram({test::BuiltProgram("quillomar"), "-show-identity"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  setenv(platform::kRootVariable, root.path().c_str(), 1);
  std::string user = *config::DefaultPath(), machine = *config::MachinePath();
  auto made = config::LoadScoped(user, false);
  ASSERT_TRUE(made.config);
  EXPECT_EQ(first.out, "ID:       " + made.config->Identity().ID() + "\nPassword: " + made.config->Password() + "\n");

  // With a machine-wide file, it is the one shown; -config with -machine names one directly.
  ASSERT_FALSE(made.config->SaveAs(machine, true));
  auto m = config::LoadScoped(machine, true);
  ASSERT_TRUE(m.config);
  ASSERT_FALSE(m.config->Apply(config::Change{std::string("the machine's own"), std::nullopt}));
  unsetenv(platform::kRootVariable);
  for (const auto& args : {std::vector<std::string>{"-show-identity", "-machine"},
                           std::vector<std::string>{"-show-identity", "-machine", "-config", machine}}) {
    std::vector<std::string> argv{test::BuiltProgram("quillomar")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto shown = test::RunProgram(argv, env);
    EXPECT_EQ(shown.out, "ID:       " + m.config->Identity().ID() + "\nPassword: the machine's own\n") << shown.err;
  }
  auto bad = test::RunProgram({test::BuiltProgram("quillomar"), "-show-identity", "-config", root.path()}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("error: ", 0), 0u) << bad.err;
}

TEST(StartStop, ElevatesOnlyWhenTheServiceManagerRefusesForLackOfRights) {
  const Error denied = platform::ServiceFailure(platform::kErrAccessDenied);
  struct Case {
    const char* name;
    Error op;
    Error elevated;
    std::string want;
    bool elevates;
  } cases[] = {
      {"it worked", Error(), Error(), "", false},
      {"refused", Error::Wrapped("administrator rights are required", denied), Error(), "", true},
      {"refused, and the prompt failed", denied, Error::New("the administrator prompt was declined"),
       "the administrator prompt was declined", true},
      {"another failure", Error::New("the background service is not installed"), Error(),
       "the background service is not installed", false},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> asked;
    Error e = startStop([&] { return c.op; }, "-stop-service", [&](const std::vector<std::string>& args) {
      asked.push_back(args);
      return c.elevated;
    });
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
    EXPECT_EQ(asked, c.elevates ? std::vector<std::vector<std::string>>{{"-stop-service"}}
                                : std::vector<std::vector<std::string>>{})
        << c.name;
  }
}

}  // namespace
}  // namespace qm::app
