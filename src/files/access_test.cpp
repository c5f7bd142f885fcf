// The two forms of Access, with a real unprivileged user for the signed-in one.
#include "files/access.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/expand.h"
#include "files/test_helpers.h"
#include "platform/session_user.h"
#include "support/message_pipe.h"
#include "support/testuser.h"

namespace qm::files {
namespace {

using namespace testing;

// A fresh QUILLOMAR_ROOT that other users may walk through.
class UnderRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-access-XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0755);
    setenv(platform::kRootVariable, root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(platform::kRootVariable);
    std::filesystem::remove_all(root_);
  }

  // The signed-in user: the unprivileged test user with a home of its own under the root.
  platform::User signIn() {
    std::string name = test::UnprivilegedUser();
    if (name.empty()) return {};
    auto u = platform::LookupUser(name);
    EXPECT_TRUE(u.ok());
    EXPECT_FALSE(makeDirs(u->home, 0755));
    EXPECT_EQ(chown(u->home.c_str(), u->uid, u->gid), 0);
    EXPECT_FALSE(platform::SetSignedInUser(u->uid));
    return *u;
  }
  static struct stat statOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  std::string root_;
};

TEST_F(UnderRoot, OwnUsesTheProcessUsersFolders) {
  auto own = Own();
  auto me = platform::CurrentUser();
  ASSERT_TRUE(me.ok());
  auto dl = own->Downloads();
  ASSERT_TRUE(dl.ok()) << dl.error().Message();
  EXPECT_EQ(*dl, root_ + "/home/" + me->name + "/Downloads");
  EXPECT_TRUE(S_ISDIR(statOf(*dl).st_mode));  // created when missing

  std::string mine = root_ + "/tmp/Quillomar-" + std::to_string(geteuid());
  auto staging = own->Staging();
  ASSERT_TRUE(staging.ok()) << staging.error().Message();
  EXPECT_EQ(*staging, mine + "/paste");
  EXPECT_EQ(statOf(mine).st_mode & 0777, 0700u);

  bool ran = false;
  EXPECT_FALSE(own->As([&] {
    ran = true;
    return Error();
  }));
  EXPECT_TRUE(ran);

  // The shared temporary folder: a folder of this user's name that is a link, or someone
  // else's, is not used.
  std::filesystem::remove_all(mine);
  ASSERT_FALSE(makeDirs(root_ + "/elsewhere", 0700));
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), mine.c_str()), 0);
  EXPECT_FALSE(own->Staging().ok());
  unlink(mine.c_str());
  ASSERT_EQ(mkdir(mine.c_str(), 0777), 0);
  chmod(mine.c_str(), 0777);
  EXPECT_FALSE(own->Staging().ok());
}

TEST_F(UnderRoot, NobodySignedIn) {
  if (!runningAsSystem()) {
    EXPECT_EQ(SessionUser(), Own());
    GTEST_SKIP() << "the signed-in user's form is for the system account";
  }
  auto s = SessionUser();
  ASSERT_NE(s, Own());
  EXPECT_TRUE(s->Downloads().error().Is(ErrNobodySignedIn));
  EXPECT_TRUE(s->Staging().error().Is(ErrNobodySignedIn));
  bool ran = false;
  Error e = s->As([&] {
    ran = true;
    return Error();
  });
  EXPECT_EQ(e.Message(), "nobody is signed in on that computer");
  EXPECT_FALSE(ran);
}

TEST_F(UnderRoot, SessionUserActsAsTheSignedInUser) {
  platform::User u = signIn();
  if (u.name.empty()) GTEST_SKIP() << "needs root";
  auto s = SessionUser();
  auto dl = s->Downloads();
  ASSERT_TRUE(dl.ok()) << dl.error().Message();
  EXPECT_EQ(*dl, u.home + "/Downloads");
  EXPECT_EQ(statOf(*dl).st_uid, u.uid);
  EXPECT_EQ(*s->Staging(), u.home + "/.local/share/Temp/Quillomar/paste");
  uid_t inside = 0;
  EXPECT_FALSE(s->As([&] {
    inside = geteuid();
    return Error();
  }));
  EXPECT_EQ(inside, u.uid);
  // Taking on the identity from a thread that already acts as the user is refused.
  Error nested;
  EXPECT_FALSE(s->As([&] {
    nested = s->As([] { return Error(); });
    return Error();
  }));
  EXPECT_EQ(nested.Message().rfind("cannot act as the signed-in user: ", 0), 0u) << nested.Message();

  // A folder the user may not enter is skipped by the expansion, as the user.
  ASSERT_FALSE(makeDirs(root_ + "/pick/locked", 0755));
  test::WriteFile(root_ + "/pick/open.txt", "o");
  test::WriteFile(root_ + "/pick/locked/hidden.txt", "h");
  chmod((root_ + "/pick/locked").c_str(), 0700);
  Result<Expansion> x = Error::New("not run");
  EXPECT_FALSE(s->As([&] {
    x = expand({root_ + "/pick"});
    return Error();
  }));
  ASSERT_TRUE(x.ok()) << x.error().Message();
  ASSERT_EQ(x->items.size(), 1u);
  EXPECT_EQ(x->items[0].Name, "pick/open.txt");
}

// The host's Manager acting for the signed-in user, fed by a viewer over the in-memory channel.
class ForTheUser : public UnderRoot {
 protected:
  void SetUp() override {
    UnderRoot::SetUp();
    user_ = signIn();
    if (user_.name.empty()) GTEST_SKIP() << "needs root to act as another user";
    Options vo;
    vo.Access = std::make_shared<FolderAccess>(root_ + "/viewer/dl", root_ + "/viewer/staging");
    Options ho;
    ho.Access = SessionUser();
    ho.Unasked = true;
    ho.Pasted = [](const std::vector<std::string>&) { return Error(); };
    ho.Logf = Logf([this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      logs_.push_back(line);
    });
    c_.Start(std::move(vo), std::move(ho));
  }
  void TearDown() override {
    c_.Stop();
    UnderRoot::TearDown();
  }

  platform::User user_;
  Connected c_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ForTheUser, ReceivedFilesBelongToTheUser) {
  ASSERT_FALSE(makeDirs(root_ + "/src/tree/sub", 0755));
  test::WriteFile(root_ + "/src/tree/sub/a.txt", "a");
  test::WriteFile(root_ + "/src/b.txt", "b");
  ASSERT_FALSE(c_.viewer->SendFiles({root_ + "/src/tree", root_ + "/src/b.txt"}));
  Transfer t = finalOnly(*c_.viewer);
  ASSERT_EQ(t.State, StateDone) << t.Err;
  std::string dl = user_.home + "/Downloads";
  EXPECT_EQ(t.Folder, dl);
  for (std::string p : {dl, dl + "/tree", dl + "/tree/sub", dl + "/tree/sub/a.txt", dl + "/b.txt"}) {
    struct stat st = statOf(p);
    EXPECT_EQ(st.st_uid, user_.uid) << p;
    EXPECT_EQ(st.st_gid, user_.gid) << p;
  }
  EXPECT_EQ(test::ReadFile(dl + "/tree/sub/a.txt"), "a");

  auto id = c_.viewer->SendToPaste({root_ + "/src/b.txt"});
  ASSERT_TRUE(id.ok());
  // The batch ends first, done or with its reason; the host's word on the paste follows.
  Transfer sent = finalOf(*c_.viewer, *id);
  ASSERT_EQ(sent.State, StateDone) << sent.Err;
  ASSERT_TRUE(eventually([&] { return transferOf(*c_.viewer, *id)->Pasted; })) << transferOf(*c_.viewer, *id)->PasteErr;
  std::string staging = *c_.host->Staging();
  EXPECT_EQ(statOf(staging).st_uid, user_.uid);
  auto pasted = treeOf(staging);
  ASSERT_EQ(pasted.size(), 2u);  // the batch's folder and its file
  for (auto& [rel, _] : pasted) EXPECT_EQ(statOf(staging + "/" + rel).st_uid, user_.uid) << rel;
}

TEST_F(ForTheUser, AFileTheUserMayNotReadIsRefused) {
  // Readable to root only, in a folder the user may enter.
  ASSERT_FALSE(makeDirs(root_ + "/shared", 0755));
  test::WriteFile(root_ + "/shared/secret.txt", "root only");
  chmod((root_ + "/shared/secret.txt").c_str(), 0600);
  c_.host->Announce({root_ + "/shared/secret.txt"});
  ASSERT_TRUE(eventually([&] { return c_.viewer->Offered().second; }));
  c_.viewer->Fetch();
  Transfer t = finalOnly(*c_.viewer);
  EXPECT_EQ(t.State, StateFailed);
  EXPECT_EQ(t.Err, "the other computer stopped: secret.txt could not be read: Permission denied");
  EXPECT_EQ(finalOnly(*c_.host).Err, "secret.txt could not be read: Permission denied");
  EXPECT_TRUE(treeOf(root_ + "/viewer/dl").empty());

  // In a folder the user may not enter it is not even found.
  ASSERT_FALSE(makeDirs(root_ + "/private", 0700));
  test::WriteFile(root_ + "/private/secret.txt", "root only");
  EXPECT_EQ(c_.host->SendFiles({root_ + "/private/secret.txt"}).Message(), "secret.txt: Permission denied");
  c_.host->Announce({root_ + "/private/secret.txt"});
  std::lock_guard<std::mutex> lk(mu_);
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back(), "files: the copied files are not offered: lstat " + root_ +
                              "/private/secret.txt: Permission denied");
}

}  // namespace
}  // namespace qm::files
