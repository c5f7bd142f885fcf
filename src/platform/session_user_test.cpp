#include "platform/session_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/signal.h"

#include "base/syserror.h"
#include "base/thread.h"
#include "support/no_threads.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

class SessionUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-session-XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0755);
    setenv(kRootVariable, root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kRootVariable);
    std::filesystem::remove_all(root_);
  }


  std::string root_;
};

TEST_F(SessionUserTest, SignedInUserFollowsTheSeatRecord) {
  EXPECT_FALSE(SignedInUser().ok());
  ASSERT_FALSE(SetSignedInUser(getuid()));
  auto u = SignedInUser();
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->uid, getuid());
  EXPECT_EQ(u->home.rfind(root_ + "/home/", 0), 0u);
  ASSERT_FALSE(SetSignedInUser(std::nullopt));
  EXPECT_FALSE(SignedInUser().ok());
  // A damaged record names nobody.
  test::WriteFile(root_ + "/run/systemd/seats/seat0", "ACTIVE_UID=12x\n");
  EXPECT_FALSE(SignedInUser().ok());
  unsetenv(kRootVariable);
  EXPECT_TRUE(SetSignedInUser(0));  // never the real record
}

TEST_F(SessionUserTest, RunAsUserActsOnlyOnItsOwnThread) {
  std::string name = test::UnprivilegedUser();
  if (name.empty()) GTEST_SKIP() << "acting as another user needs root";
  auto u = LookupUser(name);
  ASSERT_TRUE(u.ok()) << u.error().Message();

  std::string own = root_ + "/own";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), u->uid, u->gid), 0);
  std::string dir = own + "/mine", other = root_ + "/other";
  uid_t seenEuid = 0;
  Signal inside, release;
  Error err;
  std::thread t([&] {
    err = RunAsUser(*u, [&]() -> Error {
      seenEuid = geteuid();
      int rc = mkdir(dir.c_str(), 0755);
      int code = errno;
      inside.Close();
      release.WaitFor(std::chrono::seconds(10));
      return rc == 0 ? Error() : SysError("mkdir", dir, code);
    });
  });
  // While fn acts as the user, every other thread keeps the process's identity.
  ASSERT_TRUE(inside.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(mkdir(other.c_str(), 0755), 0);
  release.Close();
  t.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seenEuid, u->uid);
  EXPECT_EQ(geteuid(), 0u);
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u->uid);
  EXPECT_EQ(st.st_gid, u->gid);
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The user's rights apply: a root-only file cannot be read.
  std::string secret = root_ + "/secret";
  test::WriteFile(secret, "x");
  chmod(secret.c_str(), 0600);
  err = RunAsUser(*u, [&]() -> Error {
    std::ifstream in(secret);
    return in ? Error() : Error::New("refused");
  });
  EXPECT_TRUE(err);
  // fn's own error comes back as it is.
  Error mine = Error::New("mine");
  EXPECT_TRUE(RunAsUser(*u, [&] { return mine; }).Is(mine));

  // A thread that already acts as the user cannot take on another identity.
  Error inner;
  err = RunAsUser(*u, [&]() -> Error {
    inner = RunAsUser(*u, [] { return Error(); });
    return {};
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(IsPermissionError(inner)) << inner.Message();
}

// On a system out of threads the work is not done, and the caller hears why.
TEST_F(SessionUserTest, RunAsUserWithoutAThreadIsAnError) {
  auto u = LookupUser(geteuid());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  test::ExpectInChild([&] {
    test::LeaveRoomForThreads();
    bool ran = false;
    Error err = RunAsUser(*u, [&] {
      ran = true;
      return Error();
    });
    return !ran && err.Is(ErrNoThread);
  });
}

}  // namespace
}  // namespace qm::platform
