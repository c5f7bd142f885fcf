#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/system/restart.h"
#include "setup/internal.h"
#include "setup/setup.h"
#include "setup/testing.h"

namespace qm::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RemoveTest = LayoutTest;

TEST_F(RemoveTest, RemovingTakesEverythingAwayAndAMissingRegistrationIsNoFailure) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  auto [remain, err] = Remove(paths_);
  EXPECT_FALSE(remain);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_FALSE(Registered(paths_));
  EXPECT_TRUE(registration().empty());
  // Again, with nothing there any more.
  std::tie(remain, err) = Remove(paths_);
  EXPECT_FALSE(remain);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(RemoveTest, TheRunningInstalledCopyIsSetAsideAndCountsAsARemainingFile) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  const ino_t running = inode(paths_.Exe());
  platform::SetInUseSeam([running](const std::string& p) { return inode(p) == running; });
  auto [remain, err] = Remove(paths_);
  EXPECT_TRUE(remain);
  EXPECT_FALSE(err) << err.Message();
  auto left = detail::leftovers(paths_.Dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("quillomar.old-", 0), 0u);
  EXPECT_FALSE(fs::exists(paths_.Exe()));
  EXPECT_FALSE(fs::exists(paths_.Shortcut));
  EXPECT_TRUE(registration().empty());

  // Past its wait the finishing step leaves the copy and the folder to the restart...
  detail::finishDir(paths_.Dir, 0s);
  EXPECT_EQ(platform::PendingRestartDeletes(), (std::vector<std::string>{paths_.Dir + "/" + left[0], paths_.Dir}));
  EXPECT_TRUE(fs::exists(paths_.Dir + "/" + left[0]));
  // ...and once the copy has ended it takes them at once.
  platform::SetInUseSeam(nullptr);
  detail::finishDir(paths_.Dir, 0s);
  EXPECT_FALSE(fs::exists(paths_.Dir));
}

TEST_F(RemoveTest, TheFinishingStepWaitsForTheCopyToEnd) {
  fs::create_directories(paths_.Dir);
  const std::string aside = paths_.Dir + "/quillomar.old-1";
  test::WriteFile(aside, "x");
  std::atomic<bool> running{true};
  platform::SetInUseSeam([&](const std::string& p) { return running && p == aside; });
  std::thread ends([&] {
    std::this_thread::sleep_for(700ms);
    running = false;
  });
  detail::finishDir(paths_.Dir, 120s);
  ends.join();
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
}

// The finishing step of a removal waits past its time for a copy that a process still runs (the
// window that asked, left open), since nothing would remove it later; then it takes it at once.
TEST_F(RemoveTest, TheFinishingStepWaitsPastItsTimeWhileACopyStillRuns) {
  fs::create_directories(paths_.Dir);
  const std::string aside = paths_.Dir + "/quillomar.old-1";
  test::WriteFile(aside, "x");
  std::atomic<bool> running{true};
  platform::SetInUseSeam([&](const std::string& p) { return running && p == aside; });
  std::atomic<bool> done{false};
  std::thread finisher([&] {
    detail::finishDir(paths_.Dir, 100ms, true);
    done = true;
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(aside));
  running = false;
  finisher.join();
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
}

// The window that runs the copy ends just as a removal finds it running: the next look finds
// nothing running it, and the copy goes now rather than at the next restart.
TEST_F(RemoveTest, ACopyWhoseProcessEndsAsItsRemovalIsRefusedGoesAtOnce) {
  fs::create_directories(paths_.Dir);
  const std::string aside = paths_.Dir + "/quillomar.old-1";
  test::WriteFile(aside, "x");
  std::atomic<int> asked{0};
  platform::SetInUseSeam([&](const std::string& p) { return p == aside && asked++ == 0; });
  detail::finishDir(paths_.Dir, 0s, true);
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
}

// An installation may run while the finishing step still waits for a set-aside copy: what it
// puts there is not the finishing step's to delete.
TEST_F(RemoveTest, TheFinishingStepTakesOnlyWhatItWasStartedFor) {
  fs::create_directories(paths_.Dir);
  const std::string aside = paths_.Dir + "/quillomar.old-1";
  test::WriteFile(aside, "x");
  std::atomic<bool> running{true};
  platform::SetInUseSeam([&](const std::string& p) { return running && p == aside; });
  std::thread finisher([&] { detail::finishDir(paths_.Dir, 120s); });
  std::this_thread::sleep_for(100ms);
  // The installation's copy being written, and a copy it set aside itself.
  test::WriteFile(paths_.Dir + "/quillomar.new", "being written");
  test::WriteFile(paths_.Dir + "/quillomar.old-2", "the installation's");
  std::this_thread::sleep_for(1200ms);  // more than two rounds of the finishing step
  EXPECT_EQ(test::ListTree(paths_.Dir), (std::vector<std::string>{"quillomar.new", "quillomar.old-1", "quillomar.old-2"}));
  running = false;
  finisher.join();
  EXPECT_EQ(test::ListTree(paths_.Dir), (std::vector<std::string>{"quillomar.new", "quillomar.old-2"}));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
}

// Finish deletes the executable that runs it only when that is the temporary copy made for the
// removal; run from the installed copy, it would otherwise take the installed program.
TEST_F(RemoveTest, OnlyTheTemporaryCopyDeletesItself) {
  fs::create_directories(paths_.Dir);
  Finish(paths_.Dir, 0s);  // run by this test program, which is no such copy
  EXPECT_FALSE(fs::exists(paths_.Dir));
  EXPECT_TRUE(platform::PendingRestartDeletes().empty());
  const std::string temp = detail::tempDirs().at(0);
  struct Case {
    std::string path;
    bool staged;
  } cases[] = {
      {temp + "/quillomar-uninstall-4242", true},
      {temp + "/quillomar-uninstall-", false},
      {temp + "/quillomar-uninstall-42x", false},
      {temp + "/quillomar", false},
      {temp + "/sub/quillomar-uninstall-4242", false},
      {paths_.Dir + "/quillomar-uninstall-4242", false},
      {paths_.Exe(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::isStagedCopy(c.path), c.staged) << c.path;
}

TEST_F(RemoveTest, EveryStepIsTriedAndTheFailuresComeTogether) {
  ASSERT_FALSE(Install(paths_, source_, "0.2.7", true));
  // Things in the way of the entry and of the key, and a file of someone else's in the folder.
  ASSERT_EQ(unlink(paths_.Shortcut.c_str()), 0);
  fs::create_directories(paths_.Shortcut + "/x");
  ASSERT_TRUE(platform::RegKey::Create(paths_.RegRoot, paths_.RegPath + "\\Below").ok());
  test::WriteFile(paths_.Dir + "/notes.txt", "mine");
  auto [remain, err] = Remove(paths_);
  EXPECT_FALSE(remain);  // nothing of the program's own is left
  ASSERT_TRUE(err);
  const std::string text = err.Message();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(paths_.Shortcut), std::string::npos) << text;
  EXPECT_NE(text.find("registry: delete key"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(paths_.Exe()));
  EXPECT_EQ(test::ListTree(paths_.Dir), std::vector<std::string>{"notes.txt"});
}

TEST_F(RemoveTest, TheFinishingCopyGoesIntoAFolderOnlyRootCanChange) {
  auto copy = StageCleanup();
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  EXPECT_EQ(*copy, dir_ / ("run/quillomar/quillomar-uninstall-" + std::to_string(getpid())));
  EXPECT_EQ(test::ReadFile(*copy), test::ReadFile("/proc/self/exe"));
  struct stat st{};
  ASSERT_EQ(stat((dir_ / "run/quillomar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(stat((dir_ / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the folders above keep their usual modes

  // A folder there that others could have prepared is not used.
  fs::remove_all(dir_ / "run/quillomar");
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_EQ(chmod((dir_ / "elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(symlink((dir_ / "elsewhere").c_str(), (dir_ / "run/quillomar").c_str()), 0);
  EXPECT_FALSE(StageCleanup().ok());
  fs::remove(dir_ / "run/quillomar");
  fs::create_directories(dir_ / "run/quillomar");
  ASSERT_EQ(chmod((dir_ / "run/quillomar").c_str(), 0777), 0);
  auto refused = StageCleanup();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("can be changed by others"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_TRUE(fs::is_empty(dir_ / "run/quillomar"));
}

}  // namespace
}  // namespace qm::setup
