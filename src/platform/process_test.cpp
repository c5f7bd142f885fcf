#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "platform/folders.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) { return SpawnOptions{{"/bin/sh", "-c", script}}; }

Collected run(SpawnOptions o, const std::string& input = "", std::chrono::seconds limit = 20s) {
  auto r = RunCollected(std::move(o), input, After(limit), false);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : Collected{-1, "", ""};
}

TEST(Process, RunsAsTheTokenInItsSessionWithTheGivenEnvironment) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  Token t{user->uid, user->gid, {}, 7, ":42"};
  SpawnOptions o = shell("echo \"$(id -u) $(id -g) [$(id -G)] $XDG_SESSION_ID $DISPLAY ${KEEP:-none} ${OTHER:-none}\"");
  o.token = t;
  o.env = std::vector<std::string>{"KEEP=yes", "DISPLAY=:1", "PATH=/usr/bin:/bin"};
  setenv("OTHER", "inherited", 1);
  Collected c = run(o);
  unsetenv("OTHER");
  EXPECT_EQ(c.status, 0) << c.err;
  // The token's display wins over the block's; nothing comes from this process's environment.
  EXPECT_EQ(c.out, Format("%d %d [%d] 7 :42 yes none\n", user->uid, user->gid, user->gid));
}

TEST(Process, HandsOnOnlyTheStreamsAndTheDescriptorsItIsGiven) {
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec: a plain fork and exec would hand it on
  ASSERT_GE(dup2(leak, 100), 0);
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  SpawnOptions o = shell("echo through-3 >&3; for n in 4 5 100; do [ -e /proc/$$/fd/$n ] && echo open $n; done; exit 0");
  o.pass = {p[1]};
  Collected c = run(o);
  close(p[1]);
  char buf[64] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  close(leak);
  close(100);
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "through-3\n");
}

TEST(Process, ProgramsThatCannotRunFailTheStart) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "not a program\n");
  chmod((dir / "plain").c_str(), 0644);
  test::WriteFile(dir / "badformat", "\x01\x02\x03\x04");
  chmod((dir / "badformat").c_str(), 0755);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{dir / "missing", ENOENT}, {dir / "plain", EACCES}, {dir / "badformat", ENOEXEC}};
  for (const auto& c : cases) {
    auto p = Process::Spawn(SpawnOptions{{c.program}});
    ASSERT_FALSE(p.ok()) << c.program;
    EXPECT_EQ(ErrnoOf(p.error()), c.err) << p.error().Message();
  }
}

TEST(Process, ASuspendedProcessRunsNothingUntilResumed) {
  test::TempDir dir;
  std::string mark = dir / "ran";
  auto p = Process::Spawn([&] {
    SpawnOptions o = shell("touch " + mark);
    o.suspended = true;
    return o;
  }());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE((*p)->Alive());
  EXPECT_FALSE(std::filesystem::exists(mark));
  ASSERT_FALSE((*p)->Resume());
  EXPECT_EQ((*p)->Wait(After(10s)), std::optional<int>(0));
  EXPECT_TRUE(std::filesystem::exists(mark));

  // Forgotten before it was let run, it ends without running anything.
  std::string mark2 = dir / "ran2";
  auto q = Process::Spawn([&] {
    SpawnOptions o = shell("touch " + mark2);
    o.suspended = true;
    return o;
  }());
  ASSERT_TRUE(q.ok());
  // A child that ended before the handle went is reaped with it, so its end is watched through
  // a descriptor of our own and its status read only when nobody reaped it first.
  int watch = static_cast<int>(syscall(SYS_pidfd_open, (*q)->Pid(), 0));
  ASSERT_GE(watch, 0);
  q->reset();
  pollfd pf{watch, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  siginfo_t info{};
  if (waitid(P_PIDFD, watch, &info, WEXITED) == 0) {
    EXPECT_EQ(info.si_code, CLD_EXITED);
    EXPECT_EQ(info.si_status, 127);
  } else {
    EXPECT_EQ(errno, ECHILD);
  }
  close(watch);
  EXPECT_FALSE(std::filesystem::exists(mark2));
}

TEST(Process, KillAndWait) {
  auto p = Process::Spawn(SpawnOptions{{"/bin/sleep", "100"}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Wait(After(50ms)), std::nullopt);
  EXPECT_TRUE((*p)->Alive());
  (*p)->Kill();
  EXPECT_EQ((*p)->Wait(After(10s)), std::optional<int>(128 + SIGKILL));
  EXPECT_FALSE((*p)->Alive());
  EXPECT_EQ(ExitText(128 + SIGKILL), "signal: killed");
  EXPECT_EQ(ExitText(3), "exit status 3");
}

TEST(RunCollected, FeedsInputAndCollectsBothStreams) {
  std::string input(300000, 'x');  // more than a pipe holds, so input and output interleave
  input += "\nend\n";
  Collected c = run(shell("wc -c; echo to-err >&2; exit 4"), input);
  EXPECT_EQ(c.status, 4);
  EXPECT_EQ(c.out, "300005\n");
  EXPECT_EQ(c.err, "to-err\n");

  auto merged = RunCollected(shell("echo a; echo b >&2"), "", After(20s), true);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->out, "a\nb\n");
  EXPECT_EQ(merged->err, "");

  // A program that never reads its input does not block the run.
  Collected deaf = run(shell("exit 0"), std::string(1 << 20, 'y'));
  EXPECT_EQ(deaf.status, 0);
}

TEST(RunCollected, AProgramThatHangsIsEndedAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto r = RunCollected(shell("echo started; exec sleep 100"), "", After(300ms), false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A child that keeps the output open past the program's end counts as not finished.
  auto held = RunCollected(shell("sleep 1 & exit 0"), "", After(300ms), false);
  ASSERT_FALSE(held.ok());
  EXPECT_TRUE(held.error().Is(ErrDeadlineExceeded));

  auto loud = RunCollected(shell("head -c 100000 /dev/zero"), "", After(20s), false, 1000);
  ASSERT_FALSE(loud.ok());
}

}  // namespace
}  // namespace qm::platform
