// The administrator prompt. Elevation runs for real: as root it runs the step itself; a standard
// user (the test account) asks the service manager, a real root process below the test's own
// root, whose policy file stands for the administrator at the prompt.
#include "platform/services/elevation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/folders.h"
#include "platform/services/services.h"
#include "platform/shell.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

TEST(JoinArgs, QuotesByTheCommandLineRulesAndSplitsBack) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"plain", "-flag=x"}, "plain -flag=x"},
      {{""}, "\"\""},
      {{"two words"}, "\"two words\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"a\"b"}, "a\\\"b"},                       // a quote alone is escaped, not enclosed
      {{"C:\\dir\\file"}, "C:\\dir\\file"},       // backslashes not before a quote stay single
      {{"tail\\ end\\"}, "\"tail\\ end\\\\\""},   // doubled only before the closing quote
      {{"x\\\"y z"}, "\"x\\\\\\\"y z\""},        // before a quote: doubled, plus the escape
      {{"/opt/Q Q/quillomar", "-config", "/home/u/my settings/config.json", "-apply-settings", "f"},
       "\"/opt/Q Q/quillomar\" -config \"/home/u/my settings/config.json\" -apply-settings f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinArgs(c.args), c.line);
    EXPECT_EQ(SplitCommandLine(joinArgs(c.args)), c.args) << c.line;
  }
  // Whatever the text, it comes back whole.
  std::vector<std::string> odd = {"\\\\", "\"", "\"\"", " ", "\\\" \\", "\n", "a\\\\\\\"", "end\\\\"};
  EXPECT_EQ(SplitCommandLine(joinArgs(odd)), odd) << joinArgs(odd);
}

// Copies a system program under `dir`.
std::string copyProgram(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  chmod(to.c_str(), 0755);
  return to;
}

// The elevation through the service manager of the test's root, as the test account.
class Elevation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the elevation runs programs as root";
    std::string why;
    user_ = test::EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    chmod(dir_.path().c_str(), 0755);
    setenv(kRootVariable, dir_.path().c_str(), 1);
    out_ = dir_ / "out";
    auto m = ServiceManager::Connect(kManagerAllAccess);  // starts the root process
    ASSERT_TRUE(m.ok()) << m.error().Message();
  }
  void TearDown() override {
    if (auto m = ServiceManager::Connect(kManagerAllAccess, false); m.ok()) (void)(*m)->Shutdown();
    unsetenv(kRootVariable);
  }

  void policy(const std::string& text, mode_t mode = 0644) {
    std::string path = dir_ / "etc/service-manager/elevation";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::WriteFile(path, text);
    chmod(path.c_str(), mode);
  }

  // A step that writes who it runs as, its arguments and its environment, and ends with 7.
  std::vector<std::string> step() {
    return {"-c", "{ id -u; printf '[%s]\\n' \"$@\"; env; } > \"$0\"; exit 7", out_, "two words", "", "a\"b",
            "tail\\"};
  }

  // elevateRun of the step as the test account: "status N" or the failure's text.
  std::string runAsUser(const std::string& program = "/bin/sh") {
    auto args = step();
    return test::AsUser(*user_, [&] {
      setenv("CALLER_ONLY", "1", 1);
      auto r = elevateRun(program, args);
      return r.ok() ? "status " + std::to_string(*r) : r.error().Message();
    });
  }

  test::TempDir dir_;
  std::optional<test::TestUser> user_;
  std::string out_;
};

TEST_F(Elevation, AnApprovedStepRunsAsRootWithItsArgumentsAndGivesItsStatus) {
  policy("# the administrator answers\nsomeone decline\nqmtest approve\n* decline\n");
  EXPECT_EQ(runAsUser(), "status 7");
  std::string out = test::ReadFile(out_);
  EXPECT_EQ(out.rfind("0\n[two words]\n[]\n[a\"b]\n[tail\\]\n", 0), 0u) << out;
  // A clean environment, which names the user who asked.
  EXPECT_EQ(out.find("CALLER_ONLY"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kElevationRequesterVariable) + "=" + std::to_string(user_->uid) + "\n"),
            std::string::npos) << out;

  // A held copy travels as itself: what runs is what was held, not what the path holds now.
  std::string program = copyProgram("/bin/sh", dir_ / "held-sh");
  auto held = holdFile(program);
  ASSERT_TRUE(held.ok());
  copyProgram("/bin/false", program);
  std::filesystem::remove(out_);
  std::string heldPath = (*held)->Path();
  EXPECT_EQ(runAsUser(heldPath), "status 7");
  EXPECT_EQ(test::ReadFile(out_).rfind("0\n[two words]", 0), 0u);
}

TEST_F(Elevation, ADeclinedPromptRunsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    mode_t mode;
  } cases[] = {
      {"declined", "qmtest decline\n* approve\n", 0644},
      {"no policy", std::nullopt, 0644},
      {"nobody named", "someone-else approve\n", 0644},
      {"a policy anyone could write", "* approve\n", 0666},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "etc/service-manager/elevation");
    if (c.policy) policy(*c.policy, c.mode);
    EXPECT_EQ(runAsUser(), kPromptDeclined) << c.name;
    // Not waited for, the refusal is the system's own failure.
    auto args = step();
    std::string started = test::AsUser(*user_, [&] { return elevateStart("/bin/sh", args).Message(); });
    EXPECT_EQ(started, "the operation was canceled by the user") << c.name;
    EXPECT_FALSE(std::filesystem::exists(out_)) << c.name;
  }
}

TEST_F(Elevation, AStepStartedWithoutAHandleCannotBeFollowed) {
  policy("qmtest approve-no-handle\n");
  EXPECT_EQ(runAsUser(), "could not follow the elevated step");
  EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(out_).find("[two words]") != std::string::npos; }));
  std::filesystem::remove(out_);
  auto args = step();
  EXPECT_EQ(test::AsUser(*user_, [&] { return elevateStart("/bin/sh", args).Message(); }), "");
  EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(out_).find("[a\"b]") != std::string::npos; }));
}

TEST_F(Elevation, AnAdministratorRunsTheStepItselfAndStartsItWithItsArgumentsWhole) {
  EXPECT_TRUE(isAdmin());
  EXPECT_EQ(test::AsUser(*user_, [] { return std::string(isAdmin() ? "admin" : "standard"); }), "standard");
  policy("* decline\n");
  auto r = elevateRun("/bin/sh", step());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, 7);
  std::string out = test::ReadFile(out_);
  EXPECT_EQ(out.rfind("0\n[two words]\n[]\n[a\"b]\n[tail\\]\n", 0), 0u) << out;
  EXPECT_NE(out.find(std::string(kElevationRequesterVariable) + "=0\n"), std::string::npos);

  // Started without waiting, the arguments arrive whole as well.
  std::filesystem::remove(out_);
  ASSERT_FALSE(elevateStart("/bin/sh", step()));
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(out_).find("[tail\\]") != std::string::npos; }));
  EXPECT_EQ(test::ReadFile(out_).rfind("0\n[two words]\n[]\n[a\"b]\n", 0), 0u) << test::ReadFile(out_);
}

// PKEXEC_UID names the requester only of a process that pkexec started (whose parent runs as
// that user); a root process that merely has it in its environment acts for itself.
TEST(ElevationRequester, PkexecsVariableCountsOnlyForWhatPkexecStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a root process and a standard user";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  unsetenv(kElevationRequesterVariable);
  const std::string theirs = std::to_string(user->uid);
  struct Case {
    std::optional<std::string> value;
    bool asUser;
  } cases[] = {
      {std::nullopt, false}, {"", false}, {"-1", false}, {theirs + "x", false},
      {theirs, false},  // this process's parent is no process of that user
      {"0", true},      // nor does a standard user become anyone else by it
  };
  for (const auto& c : cases) {
    std::string got = test::AsUser(c.asUser ? *user : test::TestUser{0, 0, "root"}, [&] {
      if (c.value) {
        setenv(kPkexecRequesterVariable, c.value->c_str(), 1);
      } else {
        unsetenv(kPkexecRequesterVariable);
      }
      return std::to_string(ElevationRequester());
    });
    // Each acts for itself.
    EXPECT_EQ(got, c.asUser ? theirs : "0") << c.value.value_or("(unset)");
  }
  // The service manager's own naming still counts.
  setenv(kElevationRequesterVariable, std::to_string(user->uid).c_str(), 1);
  EXPECT_EQ(ElevationRequester(), user->uid);
  unsetenv(kElevationRequesterVariable);
}

TEST(SudoAdvice, NamesTheCommandOnlyWhenThereIsNoPromptAtAll) {
  const std::vector<std::string> args = {"-install", "-dir", "/opt/My Apps/Quillomar"};
  Error advice = sudoAdvice(Error::Wrapped("no prompt", ErrNoPrompt), "/home/a b/quillomar", args);
  EXPECT_EQ(advice.Message(), "no prompt, or run sudo \"/home/a b/quillomar\" -install -dir \"/opt/My Apps/Quillomar\" in a "
                              "terminal");
  EXPECT_TRUE(advice.Is(ErrNoPrompt));
  Error other = Error::New(kPromptDeclined);
  EXPECT_EQ(sudoAdvice(other, "/q", args), other);
  EXPECT_FALSE(sudoAdvice(Error(), "/q", args));
}

}  // namespace
}  // namespace qm::platform
