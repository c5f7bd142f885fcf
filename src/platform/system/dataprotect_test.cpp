#include "platform/system/dataprotect.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/syserror.h"
#include "platform/folders.h"
#include "support/process.h"
#include "support/testuser.h"

namespace qm::platform {
namespace {

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv(kRootVariable, dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv(kRootVariable); }

  static Bytes seal(std::string_view s, DataScope scope) {
    auto b = ProtectData(AsBytes(s), scope);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return b.ok() ? *b : Bytes{};
  }
  static std::string open(const Bytes& blob) {
    auto b = UnprotectData(blob);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return b.ok() ? std::string(AsText(*b)) : std::string();
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  test::TempDir dir_;
};

TEST_F(DataProtectTest, BothScopesRoundTripWithFreshNonces) {
  for (DataScope scope : {DataScope::User, DataScope::Machine}) {
    Bytes a = seal("s3cret value", scope);
    Bytes b = seal("s3cret value", scope);
    EXPECT_NE(a, b);
    EXPECT_EQ(open(a), "s3cret value");
    EXPECT_EQ(open(b), "s3cret value");
    EXPECT_EQ(open(seal("", scope)), "");
  }
  // The user's key only for the user; the machine's for everyone, though writable by no one else.
  std::string user = *UserKeyPath(), machine = *MachineKeyPath();
  EXPECT_EQ(modeOf(user), 0600u);
  EXPECT_EQ(modeOf(std::filesystem::path(user).parent_path()), 0700u);
  EXPECT_EQ(modeOf(machine), 0644u);
  EXPECT_EQ(modeOf(std::filesystem::path(machine).parent_path()), 0755u);
  EXPECT_EQ(machine, dir_.path() + "/var/lib/quillomar-protect/machine.key");
}

TEST_F(DataProtectTest, TheScopeComesFromTheBlob) {
  Bytes user = seal("u", DataScope::User);
  Bytes machine = seal("m", DataScope::Machine);
  // Losing the user's key must not affect machine blobs, and the other way round.
  ASSERT_EQ(unlink(UserKeyPath()->c_str()), 0);
  EXPECT_EQ(open(machine), "m");
  auto u = UnprotectData(user);
  ASSERT_FALSE(u.ok());
  EXPECT_TRUE(u.error().Is(ErrKeyNotValid));
}

TEST_F(DataProtectTest, DamagedBlobsFail) {
  Bytes good = seal("payload", DataScope::User);
  struct Case {
    const char* what;
    size_t at;  // byte to flip; npos: cut the last byte off
    const Error* want;
  };
  const Case cases[] = {
      {"magic", 0, &ErrDataInvalid},
      {"scope", 4, &ErrDataInvalid},
      {"key check", 6, &ErrKeyNotValid},
      {"nonce", 20, &ErrDataInvalid},
      {"tag", 40, &ErrDataInvalid},
      {"sealed bytes", good.size() - 1, &ErrDataInvalid},
      {"truncated", std::string::npos, &ErrDataInvalid},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    if (c.at == std::string::npos) bad.pop_back();
    else bad[c.at] ^= 0x01;
    auto r = UnprotectData(bad);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Message();
  }
  // The scope byte switched to the other scope names the machine key, which does not match.
  Bytes other = good;
  other[4] = 'm';
  ASSERT_TRUE(ProtectData(AsBytes("x"), DataScope::Machine).ok());
  EXPECT_TRUE(UnprotectData(other).error().Is(ErrKeyNotValid));
  EXPECT_TRUE(UnprotectData(Bytes{}).error().Is(ErrDataInvalid));
}

TEST_F(DataProtectTest, AnotherComputersMachineBlobFails) {
  Bytes blob = seal("m", DataScope::Machine);
  ASSERT_EQ(unlink(MachineKeyPath()->c_str()), 0);
  seal("new key", DataScope::Machine);  // this "computer" now has a key of its own
  EXPECT_TRUE(UnprotectData(blob).error().Is(ErrKeyNotValid));
}

TEST_F(DataProtectTest, ProcessesRacingForANewKeyAgreeOnOne) {
  constexpr int kProcs = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (DataScope scope : {DataScope::User, DataScope::Machine}) {
        auto b = ProtectData(AsBytes("from " + std::to_string(i)), scope);
        if (!b.ok()) _exit(1);
        std::string name = dir_ / ((scope == DataScope::User ? "u" : "m") + std::to_string(i));
        test::WriteFile(name, std::string(AsText(*b)));
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) {
    int st = 0;
    ASSERT_EQ(waitpid(p, &st, 0), p);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  for (int i = 0; i < kProcs; ++i) {
    for (const char* s : {"u", "m"}) {
      std::string blob = test::ReadFile(dir_ / (s + std::to_string(i)));
      EXPECT_EQ(open(Bytes(blob.begin(), blob.end())), "from " + std::to_string(i)) << s << i;
    }
  }
  // No candidate key file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(*UserKeyPath()).parent_path())) {
    EXPECT_EQ(e.path().filename(), "user.key");
  }
}

TEST_F(DataProtectTest, AKeyThatCannotBeMadeFailsTheSeal) {
  // A file where the user's key folder belongs.
  std::string folder = std::filesystem::path(*UserKeyPath()).parent_path();
  ASSERT_FALSE(MakeDirs(std::filesystem::path(folder).parent_path(), 0700));
  test::WriteFile(folder, "in the way");
  auto r = ProtectData(AsBytes("x"), DataScope::User);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrnoOf(r.error()), ENOTDIR);
}

TEST_F(DataProtectTest, ASecondUserCanOpenOnlyMachineBlobs) {
  std::string why;
  auto other = test::EnsureTestUser(&why);
  if (!other) GTEST_SKIP() << why;
  test::MakeUserHome(dir_.path(), *other);

  Bytes mine = seal("root only", DataScope::User);
  Bytes shared = seal("for everyone", DataScope::Machine);
  std::string rootKey = *UserKeyPath();
  std::string theirs = dir_.path() + "/home/" + other->name + "/blobs";

  int rc = test::RunAsUser(*other, [&]() -> int {
    auto u = UnprotectData(mine);
    if (u.ok() || !u.error().Is(ErrKeyNotValid)) return 1;
    auto m = UnprotectData(shared);
    if (!m.ok() || AsText(*m) != "for everyone") return 2;
    // With a key of its own the other user still cannot open the first user's blob.
    auto own = ProtectData(AsBytes("qm user"), DataScope::User);
    auto ownShared = ProtectData(AsBytes("qm shared"), DataScope::Machine);
    if (!own.ok() || !ownShared.ok()) return 3;
    if (!UnprotectData(mine).error().Is(ErrKeyNotValid)) return 4;
    if (::access(rootKey.c_str(), R_OK) == 0 || errno != EACCES) return 5;
    test::WriteFile(theirs + ".u", std::string(AsText(*own)));
    test::WriteFile(theirs + ".m", std::string(AsText(*ownShared)));
    return 0;
  });
  ASSERT_EQ(rc, 0);

  std::string u = test::ReadFile(theirs + ".u"), m = test::ReadFile(theirs + ".m");
  EXPECT_TRUE(UnprotectData(Bytes(u.begin(), u.end())).error().Is(ErrKeyNotValid));
  EXPECT_EQ(open(Bytes(m.begin(), m.end())), "qm shared");
  // Their key is theirs, in their own folder.
  struct stat st{};
  ASSERT_EQ(stat((dir_.path() + "/home/" + other->name + "/.local/share/quillomar-protect/user.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, other->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DataProtectTest, AUserKeyOwnedBySomeoneElseIsRefused) {
  std::string why;
  auto other = test::EnsureTestUser(&why);
  if (!other) GTEST_SKIP() << why;
  Bytes blob = seal("x", DataScope::User);
  ASSERT_EQ(chown(UserKeyPath()->c_str(), other->uid, other->gid), 0);
  auto r = UnprotectData(blob);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("belongs to another user"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(ProtectData(AsBytes("y"), DataScope::User).ok());
}

}  // namespace
}  // namespace qm::platform
