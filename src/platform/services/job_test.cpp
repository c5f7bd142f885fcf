#include "platform/services/job.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/process.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) { return SpawnOptions{{"/bin/sh", "-c", script}}; }

// Whether a process that is not our child has ended, waiting up to `limit`.
bool gone(pid_t pid, std::chrono::milliseconds limit = 5000ms) {
  return test::Eventually([&] { return test::ProcessEnded(pid); }, limit);
}

TEST(Job, ClosingEndsEveryMemberAndTheirChildren) {
  test::TempDir dir;
  auto job = Job::New();
  ASSERT_TRUE(job.ok()) << job.error().Message();
  SpawnOptions o = shell("sleep 100 & echo $! > " + dir / "child" + "; wait");
  o.suspended = true;
  auto p = Process::Spawn(o);
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE((*job)->Assign(**p));
  ASSERT_FALSE((*p)->Resume());
  ASSERT_TRUE(test::Eventually([&] { return test::ReadFile(dir / "child").size() > 1; }));
  pid_t child = std::stoi(test::ReadFile(dir / "child"));
  EXPECT_EQ(getpgid(child), (*job)->Group());

  (*job)->Close();
  EXPECT_EQ((*p)->Wait(After(10s)), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(gone(child));
}

TEST(Job, OnlyASuspendedProcessCanBeAssigned) {
  auto job = Job::New();
  ASSERT_TRUE(job.ok());
  auto p = Process::Spawn(SpawnOptions{{"/bin/sleep", "100"}});
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE((*job)->Assign(**p));  // it runs its program already
  (*p)->Kill();
  (*p)->Wait();
  (*job)->Close();
  auto q = Process::Spawn([] {
    SpawnOptions o{{"/bin/sleep", "100"}};
    o.suspended = true;
    return o;
  }());
  ASSERT_TRUE(q.ok());
  EXPECT_TRUE((*job)->Assign(**q));  // the job is closed
}

TEST(Job, TheOwnersDeathEndsTheMembers) {
  // The owner is a process of its own, so that it can die as a crashed program does.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t owner = fork();
  if (owner == 0) {
    close(report[0]);
    auto job = Job::New();
    SpawnOptions o{{"/bin/sleep", "100"}};
    o.suspended = true;
    auto p = Process::Spawn(o);
    if (!job.ok() || !p.ok() || (*job)->Assign(**p) || (*p)->Resume()) _exit(1);
    pid_t pid = (*p)->Pid();
    (void)!write(report[1], &pid, sizeof pid);
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t member = 0;
  ASSERT_EQ(read(report[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  close(report[0]);
  EXPECT_FALSE(gone(member, 100ms));
  kill(owner, SIGKILL);
  int st;
  waitpid(owner, &st, 0);
  EXPECT_TRUE(gone(member));
}

// A killed keeper kills nobody; a member that waits for the job's end (as the desktop worker
// does) ends by itself, whether it runs as root or as a standard user.
TEST(Job, AMemberWaitingForTheJobEndsWhenItsKeeperIsKilled) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  struct Case {
    const char* who;
    std::optional<uid_t> uid;
  } cases[] = {{"root", std::nullopt}, {"a standard user", user ? std::optional(user->uid) : std::nullopt}};
  for (const auto& c : cases) {
    if (!c.uid && std::string(c.who) != "root") continue;  // no test user: nothing to act as
    SCOPED_TRACE(c.who);
    auto job = Job::New();
    ASSERT_TRUE(job.ok()) << job.error().Message();
    const std::string variable = (*job)->MemberVariable();
    pid_t member = fork();
    if (member == 0) {
      if (setpgid(0, (*job)->Group()) != 0) _exit(2);
      if (c.uid && (setgroups(0, nullptr) != 0 || setresgid(user->gid, user->gid, user->gid) != 0 ||
                    setresuid(*c.uid, *c.uid, *c.uid) != 0)) {
        _exit(3);
      }
      putenv(const_cast<char*>(variable.c_str()));
      WaitForJobEnd();
      _exit(0);
    }
    ASSERT_GT(member, 0);
    ASSERT_TRUE(test::Eventually([&] { return getpgid(member) == (*job)->Group(); }));
    EXPECT_FALSE(gone(member, 200ms));
    ASSERT_EQ(kill((*job)->Group(), SIGKILL), 0);  // only the keeper: the member is not signalled
    int st = 0;
    EXPECT_TRUE(test::Eventually([&] { return waitpid(member, &st, WNOHANG) == member; }, 10s));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    (*job)->Close();
  }
}

}  // namespace
}  // namespace qm::platform
