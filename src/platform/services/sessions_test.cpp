#include "platform/services/sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"
#include "platform/session_user.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(kRootVariable, dir_.path().c_str(), 1);
    chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override { unsetenv(kRootVariable); }
  test::TempDir dir_;
};

TEST_F(SessionsTest, TheConsoleSessionFollowsTheSeatRecord) {
  EXPECT_EQ(ActiveConsoleSession(), kNoSession);
  ASSERT_FALSE(SetConsoleSession(SessionRecord{3, ":7", 0, 0}));
  EXPECT_EQ(ActiveConsoleSession(), 3u);
  auto s = LookupSession(3);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->display, ":7");
  EXPECT_EQ(s->user, std::optional<uid_t>(0));
  // The files' user is the seat's signed-in user.
  auto u = SignedInUser();
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->uid, 0u);

  ASSERT_FALSE(SetConsoleSession(SessionRecord{4, ":8", std::nullopt, 0}));  // the sign-in screen
  EXPECT_EQ(ActiveConsoleSession(), 4u);
  EXPECT_FALSE(SignedInUser().ok());
  ASSERT_FALSE(SetConsoleSession(std::nullopt));
  EXPECT_EQ(ActiveConsoleSession(), kNoSession);
  EXPECT_TRUE(LookupSession(3).ok());  // sessions outlive their turn at the console

  for (const char* damaged : {"ACTIVE=\n", "ACTIVE=x3\n", "ACTIVE=4294967295\n", "ACTIVE=99999999999\n"}) {
    test::WriteFile(dir_ / "run/systemd/seats/seat0", damaged);
    EXPECT_EQ(ActiveConsoleSession(), kNoSession) << damaged;
  }
  EXPECT_FALSE(LookupSession(9).ok());

  unsetenv(kRootVariable);
  EXPECT_TRUE(SetConsoleSession(std::nullopt));  // never the real records
}

TEST_F(SessionsTest, TokensForASession) {
  std::string why;
  auto user = test::EnsureTestUser(&why);
  if (!user) GTEST_SKIP() << why;
  ASSERT_FALSE(SetConsoleSession(SessionRecord{5, ":9", user->uid, getpid()}));

  auto own = OwnTokenIn(5);
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->uid, 0u);
  EXPECT_EQ(own->session, 5u);
  EXPECT_EQ(own->display, ":9");
  EXPECT_FALSE(OwnTokenIn(6).ok());

  auto leader = LeaderToken(5);
  ASSERT_TRUE(leader.ok()) << leader.error().Message();
  EXPECT_EQ(leader->uid, 0u);
  EXPECT_EQ(leader->display, ":9");

  auto signedIn = QueryUserToken(5);
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().Message();
  EXPECT_EQ(signedIn->uid, user->uid);
  EXPECT_EQ(signedIn->gid, user->gid);
  EXPECT_EQ(signedIn->session, 5u);

  auto env = EnvironmentBlock(*signedIn);
  ASSERT_TRUE(env.ok());
  EXPECT_NE(std::find(env->begin(), env->end(), "HOME=" + dir_.path() + "/home/" + user->name), env->end());
  EXPECT_NE(std::find(env->begin(), env->end(), "USER=" + user->name), env->end());

  // A leader that is gone or runs as a user, and a session with nobody signed in, give none.
  ASSERT_FALSE(SetConsoleSession(SessionRecord{5, ":9", std::nullopt, 0}));
  EXPECT_FALSE(LeaderToken(5).ok());
  EXPECT_FALSE(QueryUserToken(5).ok());
  test::Child userProcess({"setpriv", "--reuid=" + std::to_string(user->uid), "--regid=" + std::to_string(user->gid),
                           "--clear-groups", "sleep", "100"});
  ASSERT_TRUE(test::Eventually([&] {
    return test::ReadFile("/proc/" + std::to_string(userProcess.pid()) + "/status").find("\nUid:\t" + std::to_string(user->uid)) !=
           std::string::npos;
  }));
  ASSERT_FALSE(SetConsoleSession(SessionRecord{5, ":9", std::nullopt, userProcess.pid()}));
  EXPECT_FALSE(LeaderToken(5).ok());

  // Only an administrator may take another session's tokens.
  ASSERT_FALSE(SetConsoleSession(SessionRecord{5, ":9", user->uid, getpid()}));
  int rc = test::RunAsUser(*user, [] {
    auto own = OwnTokenIn(5);
    auto u = QueryUserToken(5);
    return !own.ok() && IsPermissionError(own.error()) && !u.ok() && IsPermissionError(u.error()) ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(SessionsTest, AProcessKnowsItsSession) {
  setenv("XDG_SESSION_ID", "12", 1);
  EXPECT_EQ(ProcessSession().value_or(0), 12u);
  setenv("XDG_SESSION_ID", "c2", 1);
  EXPECT_FALSE(ProcessSession().ok());
  unsetenv("XDG_SESSION_ID");
  EXPECT_FALSE(ProcessSession().ok());
}

TEST_F(SessionsTest, TheWatchSeesChangesOfTheSeatOnly) {
  auto w = SessionWatch::New();
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_FALSE((*w)->Drain());
  ASSERT_FALSE(SetConsoleSession(SessionRecord{2, ":3", std::nullopt, 0}));
  EXPECT_TRUE((*w)->Drain());
  EXPECT_FALSE((*w)->Drain());
  test::WriteFile(dir_ / "run/systemd/seats/seat1", "IS_SEAT0=0\n");
  EXPECT_FALSE((*w)->Drain());
  ASSERT_FALSE(SetSignedInUser(0));  // rewritten in place
  EXPECT_TRUE((*w)->Drain());
}

}  // namespace
}  // namespace qm::platform
