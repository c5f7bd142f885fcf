#include "files/expand.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>

#include "support/process.h"
#include "support/testuser.h"

namespace qm::files {
namespace {

void makeFiles(const std::string& dir, int n) {
  mkdir(dir.c_str(), 0755);
  for (int i = 0; i < n; ++i) {
    int fd = creat((dir + "/f" + std::to_string(i)).c_str(), 0644);
    close(fd);
  }
}

TEST(Expand, FilesAndFoldersInOrder) {
  test::TempDir dir;
  test::WriteFile(dir / "one.txt", "12345");
  mkdir((dir / "tree").c_str(), 0755);
  mkdir((dir / "tree/sub").c_str(), 0755);
  mkdir((dir / "tree/empty").c_str(), 0755);
  test::WriteFile(dir / "tree/b.bin", "bb");
  test::WriteFile(dir / "tree/a.bin", "a");
  test::WriteFile(dir / "tree/sub/c", "ccc");
  mkdir((dir / "hollow").c_str(), 0755);
  mkdir((dir / "hollow/inner").c_str(), 0755);

  auto x = expand({dir / "one.txt", dir.path() + "//tree/", dir / "hollow"});
  ASSERT_TRUE(x.ok()) << x.error().Message();
  std::vector<Item> want = {
      {dir / "one.txt", "one.txt", 5},
      {dir / "tree/a.bin", "tree/a.bin", 1},
      {dir / "tree/b.bin", "tree/b.bin", 2},
      {dir / "tree/sub/c", "tree/sub/c", 3},
  };
  EXPECT_EQ(x->items, want);
  EXPECT_EQ(x->total, 11);
  EXPECT_EQ(x->names, (std::vector<std::string>{"one.txt", "tree", "hollow"}));

  auto empty = expand({dir / "hollow"});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
}

TEST(Expand, LinksPipesAndSocketsAreNeverSent) {
  test::TempDir dir;
  test::WriteFile(dir / "real", "data");
  mkdir((dir / "d").c_str(), 0755);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "d/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "d/loop").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "d/fifo").c_str(), 0644), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = dir / "d/sock";
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(s);
  test::WriteFile(dir / "d/kept", "k");

  auto x = expand({dir / "link", dir / "d", "/dev/null"});
  ASSERT_TRUE(x.ok()) << x.error().Message();
  ASSERT_EQ(x->items.size(), 1u);
  EXPECT_EQ(x->items[0].Name, "d/kept");
  // Skipped paths have no name in the list.
  EXPECT_EQ(x->names, (std::vector<std::string>{"d"}));
}

TEST(Expand, MissingPathFails) {
  test::TempDir dir;
  auto x = expand({dir / "nothing"});
  ASSERT_FALSE(x.ok());
  EXPECT_NE(x.error().Message().find("No such file"), std::string::npos);
}

// Root reads every folder, so as root the case runs as the standard test user.
TEST(Expand, UnreadableFolderIsSkipped) {
  test::TempDir dir;
  std::optional<test::TestUser> user;
  std::string top = dir.path();
  if (geteuid() == 0) {
    std::string why;
    user = test::EnsureTestUser(&why);
    ASSERT_TRUE(user) << why;
    test::MakeUserHome(dir.path(), *user);
    top = dir / ("home/" + user->name);
  }
  struct Case {
    std::string folder;
    mode_t mode;  // of the folder inside it
  } cases[] = {
      {"not-listed", 0},
      {"listed-but-unreadable", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string d = top + "/" + c.folder;
    makeFiles(d, 1);
    makeFiles(d + "/locked", 2);
    ASSERT_EQ(chmod((d + "/locked").c_str(), c.mode), 0);
    auto shown = [&] {
      auto x = expand({d});
      if (!x.ok()) return x.error().Message();
      std::string names;
      for (const auto& item : x->items) names += item.Name + ";";
      return names;
    };
    std::string got = user ? test::AsUser(*user, shown) : shown();
    chmod((d + "/locked").c_str(), 0755);
    EXPECT_EQ(got, c.folder + "/f0;");
  }
}

TEST(Expand, TenThousandFilesIsTheLimit) {
  test::TempDir dir;
  makeFiles(dir / "full", 10000);
  auto ok = expand({dir / "full"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->items.size(), 10000u);

  int fd = creat((dir / "full/one-more").c_str(), 0644);
  close(fd);
  const std::string limit = "that is more files than can be sent at once (the limit is 10,000)";
  auto over = expand({dir / "full"});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), limit);

  // Chosen files count the same way.
  test::WriteFile(dir / "extra", "");
  unlink((dir / "full/one-more").c_str());
  auto mixed = expand({dir / "full", dir / "extra"});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Message(), limit);
}

}  // namespace
}  // namespace qm::files
