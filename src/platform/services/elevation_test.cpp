// The administrator prompt. Elevation runs for real: as root it runs the step itself; a standard
// user (the test account) asks the service manager, a real root process below the test's own
// root, whose answers file stands for the administrator at the prompt where it names the user,
// and otherwise the pkexec on the asker's path: none, or a stand-in that ends as pkexec does
// (the real one, with polkit, is the end-to-end tests').
#include "platform/services/elevation.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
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

// A stand-in for pkexec: it records how it was started (its arguments and environment, in the
// asker's folder below the test's root, which every started process is given), then ends as
// pkexec does when polkit answers as the file "pkexec-answer" says, or, approved, becomes the
// program. Not being pkexec, the program then runs as the asker.
constexpr const char* kFakePkexec = R"sh(#!/bin/sh
printf '%s\n' "$@" > "$QUILLOMAR_ROOT/asker/pkexec-args"
env > "$QUILLOMAR_ROOT/asker/pkexec-env"
case "$(cat "$QUILLOMAR_ROOT/pkexec-answer")" in
  dismissed) echo 'Error executing command as another user: Request dismissed' >&2; exit 126 ;;
  unauthorised) printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; exit 127 ;;
  no-agent) echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127 ;;
  no-authority) echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2; exit 127 ;;
  dead-parent) echo 'Refusing to render service to dead parents.' >&2; exit 127 ;;
  approve) shift; exec "$@" ;;
esac
exit 1
)sh";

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
    std::filesystem::create_directories(dir_ / "nothing");
    std::filesystem::create_directories(dir_ / "fake");
    test::WriteFile(dir_ / "fake/pkexec", kFakePkexec);
    chmod((dir_ / "fake/pkexec").c_str(), 0755);
    chmod((dir_ / "fake").c_str(), 0755);
    asker_ = dir_ / "asker";
    std::filesystem::create_directories(asker_);
    ASSERT_EQ(chown(asker_.c_str(), user_->uid, user_->gid), 0);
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
  // The desktop's prompt the asker finds: none, or the stand-in, answering as `answer` says.
  void noPkexec() { path_ = dir_ / "nothing"; }
  void fakePkexec(const std::string& answer) {
    path_ = dir_ / "fake";
    test::WriteFile(dir_ / "pkexec-answer", answer);
    chmod((dir_ / "pkexec-answer").c_str(), 0644);
  }

  // A step that writes who it runs as, its arguments and its environment, and ends with 7.
  std::vector<std::string> step(int status = 7, const std::string& out = "") {
    return {"-c", "{ id -u; printf '[%s]\\n' \"$@\"; env; } > \"$0\"; exit " + std::to_string(status),
            out.empty() ? out_ : out, "two words", "", "a\"b", "tail\\"};
  }

  // `fn` as the test account, with a variable of the caller's that must not reach the step.
  std::string asUser(const std::function<std::string()>& fn) {
    return test::AsUser(*user_, [&] {
      setenv("CALLER_ONLY", "1", 1);
      setenv("SHELL", "/not/a/shell", 1);
      if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
      return fn();
    });
  }
  // elevateRun of the step as the test account: "status N" or the failure's text.
  std::string runAsUser(const std::string& program = "/bin/sh", std::vector<std::string> args = {}) {
    if (args.empty()) args = step();
    return asUser([&] {
      auto r = elevateRun(program, args);
      return r.ok() ? "status " + std::to_string(*r) : r.error().Message();
    });
  }
  // elevateStart of the step as the test account: its failure's text, empty on success.
  std::string startAsUser() {
    auto args = step();
    return asUser([&] { return elevateStart("/bin/sh", args).Message(); });
  }

  test::TempDir dir_;
  std::optional<test::TestUser> user_;
  std::string out_, path_, asker_;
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
  EXPECT_EQ(runAsUser(heldPath), "status 7") << test::ReadFile(dir_ / "var/log/service-manager.log");
  EXPECT_EQ(test::ReadFile(out_).rfind("0\n[two words]", 0), 0u);
}

TEST_F(Elevation, ADeclinedPromptRunsNothingAndSaysSoFollowedOrNot) {
  policy("qmtest decline\n* approve\n");
  fakePkexec("approve");  // the manager answers: the desktop's prompt is never asked
  EXPECT_EQ(runAsUser(), kPromptDeclined);
  EXPECT_EQ(startAsUser(), kPromptDeclined);
  EXPECT_FALSE(std::filesystem::exists(out_));
  EXPECT_FALSE(std::filesystem::exists(asker_ + "/pkexec-args"));
}

// Where the answers file does not name the user (or is not there, as on a computer nobody set
// it up on, or could be written by others than root) the running manager has no answer of its
// own: the desktop's prompt asks, or, without pkexec, the asker is told there is none.
TEST_F(Elevation, WhereTheManagerHasNoAnswerForTheUserTheDesktopsPromptAsks) {
  const std::string none = "no administrator prompt is available \u2014 install the pkexec package";
  struct Case {
    const char* name;
    std::optional<std::string> policy;
    mode_t mode;
  } cases[] = {
      {"no answers file", std::nullopt, 0644},
      {"nobody named", "someone-else decline\n", 0644},
      {"a file anyone could write", "* approve\n", 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "etc/service-manager/elevation");
    std::filesystem::remove(asker_ + "/pkexec-args");
    if (c.policy) policy(*c.policy, c.mode);
    noPkexec();
    EXPECT_EQ(runAsUser(), none);
    EXPECT_EQ(startAsUser(), none);
    EXPECT_FALSE(std::filesystem::exists(out_));
    // pkexec is asked to run the step itself, and the step runs.
    fakePkexec("approve");
    const std::string out = asker_ + "/out";
    const std::vector<std::string> args = step(7, out);
    EXPECT_EQ(runAsUser("/bin/sh", args), "status 7");
    std::string expected = "--disable-internal-agent\n/bin/sh\n";
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(test::ReadFile(asker_ + "/pkexec-args"), expected);
    EXPECT_NE(test::ReadFile(out).find("\n[two words]\n"), std::string::npos);
    std::filesystem::remove(out);
  }
}

// pkexec's own ends are told from the program's: by what pkexec says when it ends by itself,
// and by whether it became the program (the name the kernel keeps for the ended process), so an
// approved step's status is the step's whatever it is, also one that ends as pkexec would.
TEST_F(Elevation, PkexecsOwnEndsAreToldFromTheStepsAndEachGivesItsText) {
  const std::string notShown = "the administrator prompt could not be shown";
  struct Case {
    const char* answer;
    std::vector<std::string> args;  // the step's; empty: step()
    std::string followed, started;  // elevateRun's and elevateStart's outcome
  } cases[] = {
      {"dismissed", {}, kPromptDeclined, kPromptDeclined},
      {"unauthorised", {}, kPromptDeclined, kPromptDeclined},
      {"no-agent", {}, notShown + " (no authentication agent runs in this session)",
       notShown + " (no authentication agent runs in this session)"},
      {"no-authority", {}, notShown + " (polkit does not answer on the system bus)",
       notShown + " (polkit does not answer on the system bus)"},
      {"dead-parent", {}, "pkexec did not run the step: Refusing to render service to dead parents.",
       "pkexec did not run the step: Refusing to render service to dead parents."},
      {"approve", {}, "status 7", ""},
      {"approve", step(127), "status 127", ""},
      {"approve", {"-c", "echo 'Error executing command as another user: Not authorized' >&2; exit 127"}, "status 127", ""},
      {"approve", {"-c", "exit 126"}, "status 126", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answer) + (c.args.empty() ? "" : " " + c.args.back()));
    fakePkexec(c.answer);
    EXPECT_EQ(runAsUser("/bin/sh", c.args), c.followed);
    if (c.args.empty()) {
      EXPECT_EQ(startAsUser(), c.started);
    }
  }
  // pkexec is started with an environment of this program's own: nothing of the asker's, so no
  // variable it would refuse (the asker's SHELL is no shell at all here) stops it from asking.
  const std::string env = test::ReadFile(asker_ + "/pkexec-env");
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("SHELL="), std::string::npos) << env;
  EXPECT_EQ(env.find("CALLER_ONLY"), std::string::npos) << env;
}

TEST_F(Elevation, AStepStartedWithoutAHandleCannotBeFollowed) {
  policy("qmtest approve-no-handle\n");
  EXPECT_EQ(runAsUser(), "could not follow the elevated step");
  EXPECT_TRUE(test::Eventually([&] { return test::ReadFile(out_).find("[two words]") != std::string::npos; }));
  std::filesystem::remove(out_);
  EXPECT_EQ(startAsUser(), "");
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
  // Run for the administrator who runs it: nobody else is named.
  EXPECT_EQ(out.find(kElevationRequesterVariable), std::string::npos) << out;

  // Started without waiting, the arguments arrive whole as well.
  std::filesystem::remove(out_);
  ASSERT_FALSE(elevateStart("/bin/sh", step()));
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(out_).find("[tail\\]") != std::string::npos; }));
  EXPECT_EQ(test::ReadFile(out_).rfind("0\n[two words]\n[]\n[a\"b]\n", 0), 0u) << test::ReadFile(out_);
}

// What a step started by the manager takes as its requester: the manager is its parent, so the
// variable the manager sets counts.
TEST_F(Elevation, AStepTheManagerStartedActsForTheUserWhoAsked) {
  policy("qmtest approve\n");
  EXPECT_EQ(runAsUser(test::BuiltProgram("platform_test_requester"), {dir_ / "requester"}), "status 0");
  EXPECT_EQ(test::ReadFile(dir_ / "requester"), std::to_string(user_->uid));
}

// Who a process with administrator rights acts for, read from the process as it is. Each case
// runs in a process of its own: root, with the variables set, its parent this test (root) or a
// process of the test account's, or gone.
TEST(ElevationRequester, IsConfirmedByTheParentOrRootsOwnOrNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a root process and a standard user";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  const std::string theirs = std::to_string(user->uid);
  enum class Parent { Root, TheirProcess, Gone, NoneAsUser };
  struct Case {
    const char* name;
    std::optional<std::string> pkexecs, named;
    Parent parent;
    std::string want;
  } cases[] = {
      {"no variable", std::nullopt, std::nullopt, Parent::Root, "0"},
      {"pkexec's, from a process of theirs", theirs, std::nullopt, Parent::TheirProcess, theirs},
      {"pkexec's naming someone else", "0", std::nullopt, Parent::TheirProcess, "nobody"},
      {"pkexec's, kept by a root shell", theirs, std::nullopt, Parent::Root, "0"},
      {"the manager's, kept by a root shell", std::nullopt, theirs, Parent::Root, "0"},
      {"the manager's, from a process of theirs", std::nullopt, theirs, Parent::TheirProcess, "nobody"},
      {"not a number", theirs + "x", std::nullopt, Parent::Root, "0"},
      {"pkexec's, its asker gone", theirs, std::nullopt, Parent::Gone, "nobody"},
      {"the manager's, its starter gone", std::nullopt, theirs, Parent::Gone, "nobody"},
      {"a standard user is itself", "0", "0", Parent::NoneAsUser, theirs},
  };
  for (const auto& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    pid_t mid = fork();
    if (mid == 0) {
      // The parent of the process that reads: this test's child, as root or as the user.
      close(report[0]);
      int gone[2], ready[2];
      if (pipe(gone) != 0 || pipe(ready) != 0) _exit(2);
      const pid_t self = getpid();
      pid_t reader = fork();
      if (reader == 0) {
        close(gone[1]);
        close(ready[1]);
        char b;
        (void)!read(ready[0], &b, 1);  // the parent is who it is to be
        c.pkexecs ? setenv(kPkexecRequesterVariable, c.pkexecs->c_str(), 1) : unsetenv(kPkexecRequesterVariable);
        c.named ? setenv(kElevationRequesterVariable, c.named->c_str(), 1) : unsetenv(kElevationRequesterVariable);
        if (c.parent == Parent::NoneAsUser && (setresgid(user->gid, user->gid, user->gid) != 0 ||
                                               setresuid(user->uid, user->uid, user->uid) != 0)) {
          _exit(2);
        }
        std::string got;
        if (c.parent == Parent::Gone) {
          (void)!read(gone[0], &b, 1);  // ends as the parent ends
          while (getppid() == self) sched_yield();
          // Adopted by a process other than the system's first one: nothing to show here.
          got = getppid() == 1 ? "" : "adopted";
        }
        if (got.empty()) {
          Requester r = ReadElevationRequester();
          got = r ? std::to_string(*r) : "nobody";
        }
        (void)!write(report[1], got.data(), got.size());
        _exit(0);
      }
      close(gone[0]);
      close(ready[0]);
      close(report[1]);
      if (c.parent == Parent::TheirProcess &&
          (setresgid(user->gid, user->gid, user->gid) != 0 || setresuid(user->uid, user->uid, user->uid) != 0)) {
        kill(reader, SIGKILL);
        _exit(2);
      }
      (void)!write(ready[1], "", 1);
      if (c.parent == Parent::Gone) _exit(0);
      int st = 0;
      waitpid(reader, &st, 0);
      _exit(0);
    }
    close(report[1]);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int st = 0;
    waitpid(mid, &st, 0);
    if (got == "adopted") continue;  // a subreaper above this test took it in
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SudoAdvice, NamesTheCommandOnlyWhenNoPromptCanBeShown) {
  const std::vector<std::string> args = {"-install", "-dir", "/opt/My Apps/Quillomar"};
  Error advice = sudoAdvice(Error::Wrapped("no prompt", ErrNoPrompt), "/home/a b/quillomar", args);
  EXPECT_EQ(advice.Message(), "no prompt, or run sudo \"/home/a b/quillomar\" -install -dir \"/opt/My Apps/Quillomar\" in a "
                              "terminal");
  EXPECT_TRUE(advice.Is(ErrNoPrompt));
  Error unseen = sudoAdvice(Error::Wrapped("the administrator prompt could not be shown (no agent)", ErrPromptNotShown),
                            "/q", {"-install-service"});
  EXPECT_EQ(unseen.Message(), "the administrator prompt could not be shown (no agent); run sudo /q -install-service in a "
                              "terminal instead");
  EXPECT_TRUE(unseen.Is(ErrPromptNotShown));
  Error other = Error::New(kPromptDeclined);
  EXPECT_EQ(sudoAdvice(other, "/q", args), other);
  EXPECT_FALSE(sudoAdvice(Error(), "/q", args));
}

}  // namespace
}  // namespace qm::platform
