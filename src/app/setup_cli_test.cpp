#include "app/setup_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "app/gui.h"
#include "app/machine_identity.h"
#include "app/setup_lock.h"
#include "app/setup_window_ops.h"
#include "app/step_outcome.h"
#include "config/paths.h"
#include "platform/folders.h"
#include "platform/shell.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

class SetupStepsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(platform::kRootVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(platform::kRootVariable); }
  test::TempDir dir_;
};

TEST_F(SetupStepsTest, RemovingDataDeletesOnlyAFolderNamedQuillomarAndNothingItsLinksName) {
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside + "/folder");
  test::WriteFile(outside + "/file", "keep");
  auto settingsIn = [&](const std::string& folder) {
    fs::create_directories(folder + "/previews");
    test::WriteFile(folder + "/config.json", "{}");
    fs::create_symlink(outside + "/file", folder + "/planted-file");
    fs::create_symlink(outside, folder + "/previews/planted-folder");
    return folder + "/config.json";
  };
  for (const char* other : {"Quillomar", "quillomar-old", "settings"}) {
    const std::string folder = dir_ / other;
    EXPECT_FALSE(removeDataDir(settingsIn(folder))) << other;
    EXPECT_TRUE(fs::exists(folder + "/config.json")) << other;
  }
  const std::string mine = dir_ / "home/u/.config/quillomar";
  EXPECT_FALSE(removeDataDir(settingsIn(mine)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_TRUE(fs::exists(dir_ / "home/u/.config"));
  EXPECT_EQ(test::ListTree(outside), (std::vector<std::string>{"file", "folder"}));
  EXPECT_EQ(test::ReadFile(outside + "/file"), "keep");

  // The settings folder itself a link named "quillomar": the link goes, not the folder it names.
  fs::create_directories(dir_ / "elsewhere/quillomar");
  test::WriteFile(dir_ / "elsewhere/quillomar/config.json", "{}");
  fs::create_symlink(dir_ / "elsewhere/quillomar", dir_ / "home/u/.config/quillomar");
  EXPECT_FALSE(removeDataDir(dir_ / "home/u/.config/quillomar/config.json"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "home/u/.config/quillomar")));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/quillomar/config.json"));
}

TEST_F(SetupStepsTest, BrowsingEndsInAFolderNamedQuillomar) {
  fs::create_directories(dir_ / "Apps");
  std::vector<platform::PickerRequest> asked;
  std::optional<std::vector<std::string>> answer;
  platform::SetPickerHandler([&](const platform::PickerRequest& r) {
    asked.push_back(r);
    return answer;
  });
  ui::SetupOps ops = setupOps("/nowhere/quillomar", SetupState{});
  struct Case {
    std::optional<std::vector<std::string>> answer;
    std::string folder;
    bool chosen;
  } cases[] = {
      {std::vector<std::string>{"/srv/Apps"}, "/srv/Apps/Quillomar", true},
      {std::vector<std::string>{"/srv/quillomar"}, "/srv/quillomar", true},
      {std::vector<std::string>{"/srv/QUILLOMAR"}, "/srv/QUILLOMAR", true},
      {std::vector<std::string>{"/srv/Quillomar2"}, "/srv/Quillomar2/Quillomar", true},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    EXPECT_EQ(ops.Browse(dir_ / "Apps/Quillomar"), std::make_pair(c.folder, c.chosen));
  }
  platform::SetPickerHandler(nullptr);
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_TRUE(asked[0].folders);
  EXPECT_EQ(asked[0].title, "Choose where to install Quillomar");
  EXPECT_EQ(asked[0].startFolder, dir_ / "Apps");  // the nearest folder that exists
}

TEST_F(SetupStepsTest, NoIdentityIsShownWithoutTheMachineWideSettings) {
  EXPECT_FALSE(machineIdentity().available);
  EXPECT_FALSE(fs::exists(*config::MachinePath()));  // looking made none
}

// One installation or removal at a time: while a step holds the setup lock another is refused
// and every user can tell that one runs; a step that was killed leaves nothing that counts.
TEST_F(SetupStepsTest, OneStepAtATimeAndEveryUserCanTellThatOneRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "the setup lock is root's";
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto userSees = [&] { return test::AsUser(*user, [] { return std::string(setupStepRunning() ? "running" : "none"); }); };
  EXPECT_FALSE(setupStepRunning());
  {
    auto held = SetupLock::Take();
    ASSERT_TRUE(held.ok()) << held.error().Message();
    EXPECT_TRUE(setupStepRunning());
    EXPECT_EQ(userSees(), "running");
    auto second = SetupLock::Take();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().Message(), kAnotherStep);
    // A user can neither take the lock nor hold it to keep the administrators out.
    EXPECT_NE(test::AsUser(*user, [] { return SetupLock::Take().ok() ? std::string("taken") : std::string("refused"); }),
              "taken");
  }
  EXPECT_FALSE(setupStepRunning());
  EXPECT_EQ(userSees(), "none");

  // A step killed while it held the lock: its marker stays, but names a process that is gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = SetupLock::Take();
    if (!held.ok()) _exit(1);
    for (;;) pause();
  }
  const std::string mark = platform::RuntimeDir() + "/quillomar-setup.running";
  for (int i = 0; i < 500 && !fs::exists(mark); ++i) usleep(10000);
  EXPECT_TRUE(setupStepRunning());
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(fs::exists(mark));
  EXPECT_FALSE(setupStepRunning());
  EXPECT_TRUE(SetupLock::Take().ok());
}

// The command line's steps are refused while another runs, before they touch the setup log.
TEST_F(SetupStepsTest, TheCommandLineIsRefusedWhileAnotherStepRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "the setup lock is root's";
  auto held = SetupLock::Take();
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const std::string log = fs::path(*config::MachinePath()).parent_path().string() + "/setup.log";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-install", "-without-service"},
                                               std::vector<std::string>{"-uninstall", "-quiet"}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> argv{test::BuiltProgram("quillomar")};
    argv.insert(argv.end(), args.begin(), args.end());
    test::RunResult r = test::RunProgram(argv, {{platform::kRootVariable, dir_.path()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("error: ") + kAnotherStep + "\n");
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(dir_ / "opt/Quillomar"));
  }
}

}  // namespace
}  // namespace qm::app
