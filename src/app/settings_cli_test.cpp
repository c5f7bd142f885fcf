// The settings hand-over as a standard user (the test account) meets it: the machine-wide file
// is root's, so only an elevated step may change it. Here the elevated step is a stand-in that
// records what it was handed; the end-to-end tests run the real one. And the elevated step
// itself, and starting the program again.
#include "app/settings_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/syserror.h"
#include "config/config.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/services/elevation.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// The change files in a folder.
std::vector<std::string> changeFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().rfind("change-", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the machine-wide settings";
    std::string why;
    user_ = test::EnsureTestUser(&why);
    if (!user_) GTEST_SKIP() << why;
    root_ = dir_.path();
    test::MakeUserHome(root_, *user_);
    setenv(platform::kRootVariable, root_.c_str(), 1);
    machine_ = *config::MachinePath();
    auto m = config::LoadScoped(machine_, true);
    ASSERT_TRUE(m.config) << m.error.Message();
    password_ = m.config->Password();
  }
  void TearDown() override { unsetenv(platform::kRootVariable); }

  test::TempDir dir_;
  std::optional<test::TestUser> user_;
  std::string root_, machine_, password_;
};

TEST_F(HandOver, ARefusedSaveIsHandedOverAndJudgedByWhatTheFileThenHolds) {
  const config::Change change{std::string("the new password"), false};
  struct Case {
    const char* name;
    std::function<Result<int>()> step;  // what the elevated run gives
    const char* want;
  } cases[] = {
      {"the step failed", [] { return Result<int>(1); }, "the settings could not be saved"},
      {"the step succeeded without saving", [] { return Result<int>(0); }, "the change was not saved"},
      {"the prompt was declined", [] { return Result<int>(Error::New(platform::kPromptDeclined)); },
       platform::kPromptDeclined},
  };
  for (const auto& c : cases) {
    std::string report = test::AsUser(*user_, [&] {
      auto l = config::LoadScoped(machine_, true);
      if (!l.config) return "cannot load: " + l.error.Message();
      std::string userDir = fs::path(*config::DefaultPath()).parent_path().string();
      std::ostringstream r;
      Error e = saveSettings(*l.config, change, [&](const std::vector<std::string>& args) {
        // What the elevated step is given: the settings file and a change file of the user's
        // own in the user's settings folder, which reads back as the change.
        bool shape = args.size() == 4 && args[0] == "-config" && args[1] == machine_ && args[2] == "-apply-settings" &&
                     fs::path(args[3]).parent_path() == userDir &&
                     fs::path(args[3]).filename().string().rfind("change-", 0) == 0 && args[3].ends_with(".json");
        auto back = config::ReadChange(args[3], getuid());
        r << "shape " << shape << " read " << (back.ok() && back->Password == change.Password && back->AllowInput == false)
          << "; ";
        return c.step();
      });
      r << e.Message() << "; leftovers " << changeFiles(userDir).size() << "; store unchanged "
        << (l.config->Password() != *change.Password);
      return r.str();
    });
    EXPECT_EQ(report, std::string("shape 1 read 1; ") + c.want + "; leftovers 0; store unchanged 1") << c.name;
  }
  auto after = config::LoadScoped(machine_, true);
  EXPECT_EQ(after.config->Password(), password_);
}

TEST_F(HandOver, OnlyARefusalForLackOfRightsIsHandedOver) {
  std::string report = test::AsUser(*user_, [&] {
    int handed = 0;
    auto run = [&](const std::vector<std::string>&) {
      ++handed;
      return Result<int>(0);
    };
    std::ostringstream r;
    // The user's own file is saved in place.
    auto mine = config::LoadScoped(*config::DefaultPath(), false);
    if (!mine.config) return mine.error.Message();
    r << "own: " << saveSettings(*mine.config, config::Change{std::nullopt, false}, run).Message() << "|"
      << mine.config->AllowInput() << "; ";
    // A change that is not valid never reaches the elevated step.
    auto machine = config::LoadScoped(machine_, true);
    r << "short: " << saveSettings(*machine.config, config::Change{std::string("short"), std::nullopt}, run).Message();
    r << "; handed " << handed;
    return r.str();
  });
  EXPECT_EQ(report, "own: |0; short: use at least 8 characters; handed 0");
}

// The elevated step, run here as root: which change files it takes depends on who asked.
TEST_F(HandOver, TheElevatedStepTakesOnlyTheRequestingUsersFile) {
  std::string dir = root_ + "/requests";
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const config::Change& c, uid_t owner) {
    std::string path = dir + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(config::WriteChange(fd, c));
    close(fd);
    EXPECT_EQ(chown(path.c_str(), owner, 0), 0);
    return path;
  };
  std::string users = write("change-user.json", config::Change{std::string("chosen by the user"), std::nullopt}, user_->uid);
  std::string roots = write("change-root.json", config::Change{std::nullopt, false}, 0);
  std::string damaged = dir + "/change-bad.json";
  test::WriteFile(damaged, "{\"allow_input\": tru");

  struct Case {
    const char* name;
    platform::Requester requester;
    std::string config, change;
    int want;
  } cases[] = {
      {"root's own request", 0, machine_, roots, 0},
      {"someone else's file, asked by root", 0, machine_, users, 1},
      {"the requester's file", user_->uid, machine_, users, 0},
      {"someone else's file, asked by the user", user_->uid, machine_, roots, 1},
      {"a requester that could not be confirmed", std::nullopt, machine_, roots, 1},
      {"a damaged request", 0, machine_, damaged, 1},
      {"a settings file that does not exist", 0, root_ + "/nowhere/config.json", roots, 1},
  };
  for (const auto& c : cases) {
    platform::SetElevationRequesterSeam(&c.requester);
    EXPECT_EQ(runApplySettings(c.config, c.change), c.want) << c.name;
  }
  platform::SetElevationRequesterSeam(nullptr);
  EXPECT_FALSE(fs::exists(root_ + "/nowhere"));
  auto l = config::LoadScoped(machine_, true);
  EXPECT_EQ(l.config->Password(), "chosen by the user");
  EXPECT_FALSE(l.config->AllowInput());
}

TEST(Relaunch, StartsTheProgramAndEndsOnlyOnceItStarted) {
  test::TempDir dir;
  std::string mark = dir / "started";
  struct Case {
    const char* name;
    std::string program;
    int want;  // this process's status: 0 when it ended through relaunch, 3 when relaunch returned
  } cases[] = {
      {"a program that starts", "/bin/sh", 0},
      {"an empty path", "", 3},
      {"a program that is missing", dir / "missing", 3},
  };
  for (const auto& c : cases) {
    fs::remove(mark);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      relaunch(c.program, {"-c", "echo $$ > \"$0\"", mark});
      _exit(3);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st)) << c.name;
    EXPECT_EQ(WEXITSTATUS(st), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_TRUE(test::Eventually([&] { return !test::ReadFile(mark).empty(); })) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(mark)) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::app
